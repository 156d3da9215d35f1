# cmake -DMANDOC=... -DPAGE=... -DTEXT=... -P mantext.cmake: a manual page as
# plain text, for hosts without man. mandoc shows bold and underline by
# overstriking (a character, a backspace, a character); they are taken out.
execute_process(COMMAND ${MANDOC} -T ascii ${PAGE} OUTPUT_VARIABLE text RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "mandoc could not render ${PAGE}")
endif()
string(ASCII 8 backspace)
string(REGEX REPLACE "[^\n]${backspace}" "" text "${text}")
file(WRITE ${TEXT} "${text}")
