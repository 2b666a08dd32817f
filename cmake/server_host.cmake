# The rule for the patch server's host name compiled into the client: a DNS host name
# (labels of letters, digits and inner hyphens, 1 to 63 characters each, at most 253 in
# all, the last label not all digits) or a dotted IPv4 address (four decimal parts, 0 to
# 255, no leading zeros). Anything else would reach the client as a name no resolver
# finds, or as text the version resource cannot hold.
#
# kes_server_host_problem(HOST OUT): sets OUT to why HOST is refused, or to "" if valid.
# As a script (cmake -DHOST=NAME -P server_host.cmake) it prints the reason, or nothing.

function(kes_server_host_problem host out)
  set(octet "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]|[0-9])")
  string(LENGTH "${host}" length)
  if(length EQUAL 0)
    set(problem "the server host is empty")
  elseif(host MATCHES "^[0-9.]+$")
    if(host MATCHES "^${octet}\\.${octet}\\.${octet}\\.${octet}$")
      set(problem "")
    else()
      set(problem "'${host}' is no dotted IPv4 address (four parts of 0 to 255, no leading zeros)")
    endif()
  elseif(length GREATER 253)
    set(problem "'${host}' is longer than the 253 characters of a DNS name")
  elseif(NOT host MATCHES "^[A-Za-z0-9.-]+$")
    set(problem "'${host}' holds a character a DNS host name cannot have (only letters, digits, '-' and '.')")
  elseif(host MATCHES "^\\.|\\.\\.|\\.$")
    set(problem "'${host}' has an empty label (two dots in a row, or a dot at the start or end)")
  else()
    set(problem "")
    string(REPLACE "." ";" labels "${host}")
    foreach(label IN LISTS labels)
      string(LENGTH "${label}" label_length)
      if(label_length GREATER 63)
        set(problem "'${host}' has a label longer than 63 characters")
      elseif(NOT label MATCHES "^[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?$")
        set(problem "'${host}' has a label that starts or ends with '-'")
      endif()
      if(problem)
        break()
      endif()
    endforeach()
    list(GET labels -1 last)
    if(NOT problem AND last MATCHES "^[0-9]+$")
      set(problem "'${host}' ends in an all-digit label, which no DNS host name does")
    endif()
  endif()
  set(${out} "${problem}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  kes_server_host_problem("${HOST}" problem)
  if(problem)
    message("${problem}")
  endif()
endif()
