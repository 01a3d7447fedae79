# Every third-party library the project uses, found once here. All of them are
# Debian packages installed by scripts/bootstrap.
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS date_time)
find_package(PkgConfig REQUIRED)
pkg_check_modules(CJSON REQUIRED IMPORTED_TARGET libcjson)
pkg_check_modules(SIMDJSON REQUIRED IMPORTED_TARGET simdjson)
pkg_check_modules(LOG4CPLUS REQUIRED IMPORTED_TARGET log4cplus)
pkg_check_modules(HIDAPI REQUIRED IMPORTED_TARGET hidapi-hidraw)
find_package(Qt6 REQUIRED COMPONENTS Widgets DBus Test)

# Boost.Beast/Asio are header-only; this target carries what they need.
add_library(tagwell_beast INTERFACE)
target_link_libraries(tagwell_beast INTERFACE Boost::boost Threads::Threads OpenSSL::SSL OpenSSL::Crypto)
# Boost 1.74's Asio and Beast are noisy under C++20 and GCC 12.
target_compile_definitions(tagwell_beast INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_BIND_GLOBAL_PLACEHOLDERS)
add_library(Tagwell::beast ALIAS tagwell_beast)
