# Read by cpack for each generator: the ZIP's files sit in a top-level folder "Corvane", so that unpacking
# it never leaves the program loose among a Downloads folder's other files.
if(CPACK_GENERATOR STREQUAL "ZIP")
  set(CPACK_PACKAGING_INSTALL_PREFIX "/Corvane")
endif()
