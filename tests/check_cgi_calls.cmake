# Fails when the program calls a cgi_ function that the device's CGI support library does not
# offer: there the program links against that library, not against our stand-in layer.
# Run with -DNM=<nm> -DFILES=<objects and archives of the program, ';'-separated>.
set(offered
    cgi_request_read_restricted
    cgi_request_parse
    cgi_request_get_data
    cgi_response_print_content_type
    cgi_response_print_status
    cgi_response_print_content_length
    cgi_response_print_crlf
    cgi_response_print
)
string(REPLACE "," ";" files "${FILES}")
set(called)
foreach(file IN LISTS files)
    execute_process(COMMAND "${NM}" -u "${file}" OUTPUT_VARIABLE undefined RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "${NM} -u ${file} failed")
    endif()
    string(REGEX MATCHALL "[ \t\n]_?cgi_[A-Za-z0-9_]+" found "\n${undefined}")
    foreach(symbol IN LISTS found)
        string(REGEX REPLACE "^[ \t\n]_?" "" symbol "${symbol}")
        list(APPEND called ${symbol})
    endforeach()
endforeach()
list(REMOVE_DUPLICATES called)
if(NOT called)
    message(FATAL_ERROR "no cgi_ calls found in ${FILES}: the check would prove nothing")
endif()
set(unknown ${called})
list(REMOVE_ITEM unknown ${offered})
if(unknown)
    message(FATAL_ERROR "the program calls cgi_ functions the platform library lacks: ${unknown}")
endif()
message(STATUS "cgi_ calls, all offered: ${called}")
