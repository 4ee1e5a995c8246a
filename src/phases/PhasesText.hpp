#ifndef TALVEX_SRC_PHASES_PHASESTEXT_HPP
#define TALVEX_SRC_PHASES_PHASESTEXT_HPP

#include <TALVEX/Phases.hpp>

#include <cstddef>
#include <string>

namespace TALVEX {
namespace detail {

/// The text of phases_text() for `count` phases, phase i being `*phase_at(i)`: "Phases:" and
/// one line per phase, longest first (ties in the order given). With `peak_at`, each line gains
/// ", peak <KiB>K" after its resident change, the KiB being `peak_at(i)`.
std::string phases_text_of(std::size_t count, const Phase* (*phase_at)(const void*, std::size_t),
                           double (*peak_at)(const void*, std::size_t), const void* list);

} // namespace detail
} // namespace TALVEX

#endif // TALVEX_SRC_PHASES_PHASESTEXT_HPP
