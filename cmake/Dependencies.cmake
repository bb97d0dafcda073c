# Every dependency comes from a Debian package (scripts/setup.sh installs them) except QuickJS,
# whose sources setup.sh fetches into .deps/.
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS json url)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(fmt REQUIRED CONFIG)
find_package(date REQUIRED CONFIG)
find_package(mimalloc REQUIRED CONFIG)
if(CORVANE_TESTS)
  find_package(GTest REQUIRED)
endif()
find_package(PkgConfig REQUIRED)
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(PQ REQUIRED IMPORTED_TARGET libpq)
pkg_check_modules(EXPAT REQUIRED IMPORTED_TARGET expat)
pkg_check_modules(CMARK REQUIRED IMPORTED_TARGET libcmark)
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)
# Document and markup readers of the format transforms.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(FREEXL REQUIRED IMPORTED_TARGET freexl)
pkg_check_modules(POPPLER_CPP REQUIRED IMPORTED_TARGET poppler-cpp)
pkg_check_modules(LIBCRYPT REQUIRED IMPORTED_TARGET libcrypt)
# Database clients: MariaDB Connector/C (MySQL) and FreeTDS (SQL Server, no pkg-config file).
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)
find_library(FREETDS_SYBDB sybdb REQUIRED)
# SSH with SFTP (OpenSSL backend) for the SFTP action.
pkg_check_modules(LIBSSH REQUIRED IMPORTED_TARGET libssh)
# MongoDB: libmongoc with libbson.
pkg_check_modules(MONGOC REQUIRED IMPORTED_TARGET libmongoc-1.0)

# Asio is used with coroutines only and never with the deprecated io_service names.
add_library(corvane_asio INTERFACE)
target_compile_definitions(corvane_asio INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_COROUTINE BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION)
target_link_libraries(corvane_asio INTERFACE Boost::headers Threads::Threads)

# The process allocator: linked into executables only, so libraries stay allocator-neutral.
add_library(corvane_allocator INTERFACE)
target_link_libraries(corvane_allocator INTERFACE mimalloc)
