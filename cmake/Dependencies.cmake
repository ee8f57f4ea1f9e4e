# Libraries from Debian's packages (scripts/install-deps.sh installs them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
# The encoder only for tests that serve Brotli bodies.
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)

# Debian's cpp-httplib is a compiled library built with TLS, zlib and Brotli support; its
# header must be compiled with the same switches, which pkg-config supplies.
pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
add_library(orvello_httplib INTERFACE)
target_link_libraries(orvello_httplib INTERFACE PkgConfig::CPP_HTTPLIB Threads::Threads)
add_library(ext::httplib ALIAS orvello_httplib)
