# The one date written into what we ship: SOURCE_DATE_EPOCH when the builder sets it, else the time of the
# commit being built, so that two builds of one commit agree. A tree without git history falls back to
# the time of configuring.
if(DEFINED ENV{SOURCE_DATE_EPOCH} AND "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
  set(CORVANE_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
else()
  execute_process(COMMAND git -C "${PROJECT_SOURCE_DIR}" log -1 --format=%ct
    OUTPUT_VARIABLE CORVANE_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _sde_rc)
  if(NOT _sde_rc EQUAL 0 OR NOT CORVANE_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
    string(TIMESTAMP CORVANE_SOURCE_DATE_EPOCH "%s" UTC)
  endif()
endif()

# corvane_source_date(VAR FORMAT): that date in the string(TIMESTAMP) format, in UTC.
function(corvane_source_date var format)
  set(_saved "$ENV{SOURCE_DATE_EPOCH}")
  set(ENV{SOURCE_DATE_EPOCH} "${CORVANE_SOURCE_DATE_EPOCH}")
  string(TIMESTAMP _date "${format}" UTC)
  set(ENV{SOURCE_DATE_EPOCH} "${_saved}")
  set(${var} "${_date}" PARENT_SCOPE)
endfunction()
