# Every outside library the project uses is looked up here, once, as an imported target.
# A module links the targets it needs; nothing else calls find_package or pkg_check_modules.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
# CRC-32 of the vector store's files.
find_package(ZLIB)

if(TAVOLK_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(TAVOLK_BENCH)
  # Peers of the vector store's benchmarks: hnswlib is header-only, faiss needs OpenMP.
  find_path(TAVOLK_HNSWLIB_INCLUDE hnswlib/hnswlib.h)
  find_package(OpenMP QUIET)
  if(OpenMP_CXX_FOUND)
    find_package(faiss CONFIG QUIET)
  endif()
endif()

# Optional ones: a module whose library is missing is simply not built.
# The tray looks for an X11 notification area; the window test probes the X server (Xvfb).
pkg_check_modules(TAVOLK_X11 IMPORTED_TARGET x11)
# Local HTTP(S) listeners: fake servers in tests (telemetry reports, update downloads) and
# the test host, which is built also when the tests are not.
pkg_check_modules(TAVOLK_HTTPLIB IMPORTED_TARGET cpp-httplib)
pkg_check_modules(TAVOLK_CURL IMPORTED_TARGET libcurl)
pkg_check_modules(TAVOLK_LIBPQ IMPORTED_TARGET libpq)
# The PostgreSQL 15 parser as a library (libpg-query-dev, no pkg-config file): the
# PostgreSQL engine's Safe Mode statement check.
find_path(TAVOLK_PG_QUERY_INCLUDE pg_query.h)
find_library(TAVOLK_PG_QUERY_LIBRARY pg_query)
if(TAVOLK_PG_QUERY_INCLUDE AND TAVOLK_PG_QUERY_LIBRARY)
  add_library(tavolk_pg_query INTERFACE)
  target_include_directories(tavolk_pg_query SYSTEM INTERFACE ${TAVOLK_PG_QUERY_INCLUDE})
  target_link_libraries(tavolk_pg_query INTERFACE ${TAVOLK_PG_QUERY_LIBRARY})
  add_library(tavolk::pg_query ALIAS tavolk_pg_query)
endif()
pkg_check_modules(TAVOLK_MARIADB IMPORTED_TARGET libmariadb)
# The MySQL engine relies on libmariadb past its API: the read hook it registers (exported,
# declared by no header), fields of NET and the authentication plugin's struct, as the 3.3
# series has them (Debian 12 ships 3.3). The soname stays the same from 3.3 to 3.4, so the
# series is bounded here, and the engine checks the library it runs on against the same
# bounds, which everything that links libmariadb sees as TAVOLK_MARIADB_SUPPORTED_FROM_ID and
# TAVOLK_MARIADB_SUPPORTED_BELOW_ID (mysql_get_client_version numbers: 30300 is 3.3.0).
set(TAVOLK_MARIADB_SUPPORTED_FROM 3.3.0)
set(TAVOLK_MARIADB_SUPPORTED_BELOW 3.4.0)
if(TAVOLK_MARIADB_FOUND)
  if(TAVOLK_MARIADB_VERSION VERSION_LESS TAVOLK_MARIADB_SUPPORTED_FROM OR
     NOT TAVOLK_MARIADB_VERSION VERSION_LESS TAVOLK_MARIADB_SUPPORTED_BELOW)
    message(FATAL_ERROR
      "libmariadb ${TAVOLK_MARIADB_VERSION} is outside the range the MySQL engine supports: "
      "${TAVOLK_MARIADB_SUPPORTED_FROM} up to, not including, "
      "${TAVOLK_MARIADB_SUPPORTED_BELOW}. The engine relies on that series' internals; "
      "install libmariadb-dev of the 3.3 series (Debian 12's), or remove libmariadb-dev to "
      "build without the MySQL engine.")
  endif()
  set(bound_ids "")
  foreach(bound ${TAVOLK_MARIADB_SUPPORTED_FROM} ${TAVOLK_MARIADB_SUPPORTED_BELOW})
    string(REPLACE "." ";" parts "${bound}")
    list(GET parts 0 major)
    list(GET parts 1 minor)
    list(GET parts 2 patch)
    math(EXPR id "${major} * 10000 + ${minor} * 100 + ${patch}")
    list(APPEND bound_ids ${id})
  endforeach()
  list(GET bound_ids 0 from_id)
  list(GET bound_ids 1 below_id)
  set_property(TARGET PkgConfig::TAVOLK_MARIADB APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS
               TAVOLK_MARIADB_SUPPORTED_FROM_ID=${from_id}
               TAVOLK_MARIADB_SUPPORTED_BELOW_ID=${below_id})
endif()
pkg_check_modules(TAVOLK_SQLITE IMPORTED_TARGET sqlite3)
pkg_check_modules(TAVOLK_LIBSSH IMPORTED_TARGET libssh)
pkg_check_modules(TAVOLK_MONGOC IMPORTED_TARGET libmongoc-1.0)
# The fake MongoDB server of the tests speaks BSON without the driver.
pkg_check_modules(TAVOLK_BSON IMPORTED_TARGET libbson-1.0)
pkg_check_modules(TAVOLK_ICU IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(TAVOLK_BROTLI IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(TAVOLK_SODIUM IMPORTED_TARGET libsodium)
pkg_check_modules(TAVOLK_GLIB IMPORTED_TARGET glib-2.0)
pkg_check_modules(TAVOLK_FMT IMPORTED_TARGET fmt)
pkg_check_modules(TAVOLK_LIBSECRET IMPORTED_TARGET libsecret-1)
pkg_check_modules(TAVOLK_WEBKIT IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)
# gmodule-export adds --export-dynamic so that GtkBuilder can look up signal handlers by
# name; nothing here does, and the program chooses its own exports (app/CMakeLists.txt).
if(TARGET PkgConfig::TAVOLK_WEBKIT)
  get_target_property(webkit_link_options PkgConfig::TAVOLK_WEBKIT INTERFACE_LINK_OPTIONS)
  if(webkit_link_options)
    list(REMOVE_ITEM webkit_link_options "-Wl,--export-dynamic")
    set_target_properties(PkgConfig::TAVOLK_WEBKIT PROPERTIES
                          INTERFACE_LINK_OPTIONS "${webkit_link_options}")
  endif()
endif()
pkg_check_modules(TAVOLK_APPINDICATOR IMPORTED_TARGET ayatana-appindicator3-0.1)

# Standalone Asio is header-only; its absence is a set-up fault, not an optional module.
find_path(TAVOLK_ASIO_INCLUDE asio.hpp)
if(TAVOLK_ASIO_INCLUDE)
  add_library(tavolk_asio INTERFACE)
  target_include_directories(tavolk_asio SYSTEM INTERFACE ${TAVOLK_ASIO_INCLUDE})
  # Asio decides between aligned_alloc/free and operator new/delete from a libstdc++ macro
  # that is only defined once a standard header was included, so two files that include
  # Asio first and second would disagree (memory allocated one way, freed the other). The
  # choice is fixed here for every file; g++ 12 and clang 16 both have aligned_alloc.
  target_compile_definitions(tavolk_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED
                             ASIO_HAS_STD_ALIGNED_ALLOC=1)
  target_link_libraries(tavolk_asio INTERFACE Threads::Threads)
  add_library(tavolk::asio ALIAS tavolk_asio)
endif()
