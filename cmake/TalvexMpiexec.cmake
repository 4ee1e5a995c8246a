# How the tests and benchmarks start MPI programs: TALVEX_MPIEXEC_FLAGS (MPIEXEC_PREFLAGS, and
# --oversubscribe for OpenMPI) and TALVEX_MPIEXEC_ENV. OpenMPI refuses to run as root and to
# start more ranks than cores unless told; both are allowed here, since test machines may be
# small and run as root.
execute_process(COMMAND "${MPIEXEC_EXECUTABLE}" --version
    OUTPUT_VARIABLE _talvex_mpiexec_version ERROR_QUIET)
set(TALVEX_MPIEXEC_FLAGS ${MPIEXEC_PREFLAGS})
set(TALVEX_MPIEXEC_ENV "")
if(_talvex_mpiexec_version MATCHES "Open MPI|OpenRTE")
    list(APPEND TALVEX_MPIEXEC_FLAGS --oversubscribe)
    set(TALVEX_MPIEXEC_ENV OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
        OMPI_MCA_rmaps_base_oversubscribe=1)
endif()
