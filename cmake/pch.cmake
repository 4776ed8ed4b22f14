# Precompiled headers: the heavy standard and third-party headers a target's sources use, parsed
# once per target instead of once per translation unit. One header per library; the test programs
# that link the fakes share one (REUSE_FROM: same compiler, flags and sanitizers). -Winvalid-pch
# (an error under QEL_WERROR) catches a header that silently stops being usable.
#
# Off by default: with GCC 12, -g and the sanitizers these headers precompile to 150-300 MB each,
# and loading one costs a unit about as much CPU as parsing the headers did (the unity groups
# already parse them once per group), so the clean build was no faster. QEL_PCH=ON to compare.

set(qel_pch_std <algorithm> <array> <chrono> <cstdint> <cstring> <expected> <functional> <map> <memory>
    <optional> <set> <span> <string> <string_view> <unordered_map> <utility> <variant> <vector>)
set(qel_pch_asio <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
    <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp> <boost/asio/io_context.hpp> <boost/asio/post.hpp>
    <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>)
set(qel_pch_beast <boost/asio/ip/tcp.hpp> <boost/asio/ssl/context.hpp> <boost/beast/core/flat_buffer.hpp>
    <boost/beast/core/tcp_stream.hpp> <boost/beast/http/read.hpp> <boost/beast/http/string_body.hpp>
    <boost/beast/http/write.hpp> <boost/beast/websocket/stream.hpp>)

# qel_pch(TARGET HEADERS...): TARGET's own precompiled header.
function(qel_pch target)
  if(NOT QEL_PCH OR NOT TARGET ${target})
    return()
  endif()
  target_precompile_headers(${target} PRIVATE ${ARGN})
  target_compile_options(${target} PRIVATE -Winvalid-pch)
endfunction()

# qel_pch_reuse(TARGET FROM): TARGET compiles with FROM's precompiled header.
function(qel_pch_reuse target from)
  if(NOT QEL_PCH OR NOT TARGET ${target} OR NOT TARGET ${from})
    return()
  endif()
  target_precompile_headers(${target} REUSE_FROM ${from})
  target_compile_options(${target} PRIVATE -Winvalid-pch)
endfunction()

qel_pch(qel_cli_lib ${qel_pch_std} <fmt/format.h> <nlohmann/json.hpp> ${qel_pch_asio})
qel_pch(qel_protocol ${qel_pch_std} <fmt/format.h> <nlohmann/json.hpp> ${qel_pch_asio} ${qel_pch_beast})
qel_pch(qel_fakes ${qel_pch_std} <fmt/format.h> <nlohmann/json.hpp> ${qel_pch_asio} ${qel_pch_beast})

# Sources that compile the libraries' own implementation (asio/beast src.hpp) keep their own order.
if(QEL_PCH AND TARGET qel_protocol)
  set_source_files_properties(${PROJECT_SOURCE_DIR}/src/protocol/beast_impl.cpp TARGET_DIRECTORY qel_protocol
                              PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
endif()

# The owner has the fewest definitions of the group: GCC refuses a header built with a macro its user
# lacks (test_cli and test_mon add utf8proc's).
qel_pch(test_protocol ${qel_pch_std} <fmt/format.h> <nlohmann/json.hpp> ${qel_pch_asio} <gtest/gtest.h>
        <gmock/gmock.h>)
foreach(t test_cli test_e2e test_mon test_client test_refdata test_db)
  qel_pch_reuse(${t} test_protocol)
endforeach()
