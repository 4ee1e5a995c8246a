#ifndef TALVEX_TESTS_MPI_RUNUNDERMPI_HPP
#define TALVEX_TESTS_MPI_RUNUNDERMPI_HPP

// GoogleTest under MPI: every rank runs every test; rank 0 prints the usual report, the other
// ranks print only their failures, and all ranks return 1 if any rank failed. The main() of
// every MPI test program.
#include <gtest/gtest.h>

#include <mpi.h>

#include <cstdio>

namespace talvex_mpi_test {

class FailurePrinter : public ::testing::EmptyTestEventListener {
public:
    explicit FailurePrinter(int rank) : m_rank(rank) {}

    void OnTestPartResult(const ::testing::TestPartResult& result) override {
        if (result.failed()) {
            std::fprintf(stderr, "[rank %d] %s:%d: %s\n", m_rank,
                         result.file_name() ? result.file_name() : "?", result.line_number(),
                         result.summary());
        }
    }

private:
    int m_rank;
};

/// MPI_Init, every test on every rank, MPI_Finalize; 1 if a test failed on any rank.
inline int run_under_mpi(int& argc, char** argv) {
    MPI_Init(&argc, &argv);
    ::testing::InitGoogleTest(&argc, argv);
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    if (rank != 0) {
        ::testing::TestEventListeners& listeners = ::testing::UnitTest::GetInstance()->listeners();
        delete listeners.Release(listeners.default_result_printer());
        listeners.Append(new FailurePrinter(rank));
    }
    int failed = RUN_ALL_TESTS() != 0 ? 1 : 0;
    MPI_Allreduce(MPI_IN_PLACE, &failed, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
    MPI_Finalize();
    return failed;
}

} // namespace talvex_mpi_test

#endif // TALVEX_TESTS_MPI_RUNUNDERMPI_HPP
