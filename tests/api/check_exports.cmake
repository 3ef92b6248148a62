# Fails unless `nm -D --defined-only` on LIBRARY lists every export and no other symbol than the
# linker's own.
cmake_minimum_required(VERSION 3.25)
find_program(NM_PROGRAM nm REQUIRED)
execute_process(COMMAND ${NM_PROGRAM} -D --defined-only ${LIBRARY}
    OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "nm failed on ${LIBRARY}: ${errors}")
endif()

set(expected_exports
    ZelkTcp_InitReaderLibrary ZelkTcp_SetReaderCallbacks ZelkTcp_EnableReader ZelkTcp_DisableReader
    ZelkTcp_ReaderPushConfig ZelkTcp_ReaderSendTag ZelkTcp_ReaderSendTagRemoved ZelkTcp_ReadersStart
    ZelkTcp_ReadersStop ZelkTcp_SetSecuritySettings ZelkTcp_SetReaderId ZelkTcp_GetReaderStatus
    ZelkTcp_ShutdownReaderLibrary ZelkTcp_FormatCard ZelkTcp_CheckTagText ZelkTcp_EnableReaderOnFreePort ZelkTcp_AddReaderFault
    ZelkTcp_ClearReaderFaults ZelkTcp_SetFaultSeed ZelkTcp_SetReaderBusy ZelkTcp_GetReaderCounters
    ZelkTcp_ResetReaderCounters ZelkTcp_SetTapCallbacks ZelkTcp_SetConsoleCallback
    ZelkTcp_SetConsoleReaderCallback ZelkTcp_SetTraceDetail)
set(linker_symbols _init _fini _edata _end __bss_start)

string(REPLACE "\n" ";" lines "${listing}")
set(unexpected "")
set(found "")
foreach(line IN LISTS lines)
    # "address type name", or "type name" for absolute symbols without an address.
    if(NOT line MATCHES "([^ ]+)$")
        continue()
    endif()
    string(REGEX REPLACE "@.*$" "" symbol "${CMAKE_MATCH_1}")
    if(symbol MATCHES "^ZelkTcp_")
        list(APPEND found ${symbol})
    elseif(NOT symbol IN_LIST linker_symbols)
        list(APPEND unexpected ${symbol})
    endif()
endforeach()

if(unexpected)
    list(JOIN unexpected "\n  " shown)
    message(FATAL_ERROR "symbols exported besides the ZelkTcp_ functions:\n  ${shown}")
endif()
foreach(name IN LISTS expected_exports)
    if(NOT name IN_LIST found)
        message(FATAL_ERROR "export ${name} is missing from ${LIBRARY}")
    endif()
endforeach()
message(STATUS "exports: ${found}")
