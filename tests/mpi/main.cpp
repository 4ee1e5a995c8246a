// The main() of the MPI test programs: every test on every rank (RunUnderMpi.hpp).
#include "RunUnderMpi.hpp"

int main(int argc, char** argv) {
    return talvex_mpi_test::run_under_mpi(argc, argv);
}
