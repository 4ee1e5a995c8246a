// A version header that agrees with the project version the check is given (1.3.0).
#define TALVEX_VERSION_MAJOR 1
#define TALVEX_VERSION_MINOR 3
#define TALVEX_VERSION_PATCH 0
