# Read by cpack for each generator: the ZIP's files sit in a top-level folder "Corvane", so that unpacking
# it never leaves the program loose among a Downloads folder's other files.
if(CPACK_GENERATOR STREQUAL "ZIP")
  set(CPACK_PACKAGING_INSTALL_PREFIX "/Corvane")
endif()

# Read by cpack for each Windows package: signing is switched on when scripts/sign-windows finds a
# certificate, reported when none is configured, and a fault when one is configured but unusable.
execute_process(COMMAND "${CPACK_CORVANE_SIGN_SCRIPT}" --configured RESULT_VARIABLE _sign_rc ERROR_VARIABLE _sign_why
  ERROR_STRIP_TRAILING_WHITESPACE)
if(_sign_rc EQUAL 0)
  set(CPACK_CORVANE_SIGN ON)
  message(STATUS "${CPACK_GENERATOR}: signing corvane.exe, the uninstaller and the installer with $ENV{CORVANE_SIGN_PKCS12}")
  # makensis runs these on the uninstaller it is about to embed and on the finished installer.
  set(CPACK_CORVANE_NSIS_SIGN
    "!uninstfinalize '\"${CPACK_CORVANE_SIGN_SCRIPT}\" \"%1\"' = 0\n!finalize '\"${CPACK_CORVANE_SIGN_SCRIPT}\" \"%1\"' = 0")
elseif(_sign_rc EQUAL 1)
  set(CPACK_CORVANE_SIGN OFF)
  set(CPACK_CORVANE_NSIS_SIGN "; not signed: no certificate configured")
  message(STATUS "${CPACK_GENERATOR}: the Windows files are NOT signed: ${_sign_why}")
else()
  message(FATAL_ERROR "${_sign_why}")
endif()
