# Read by CTest when it runs the tests, after the discovered tests were added: a crash soak asked
# for with TARVIO_CRASH_KILLS gets time in proportion to its kills (the default 20 kills fit in
# the usual 600 s).
if(DEFINED ENV{TARVIO_CRASH_KILLS} AND "$ENV{TARVIO_CRASH_KILLS}" MATCHES "^[0-9]+$")
  math(EXPR _tarvio_crash_timeout "600 + $ENV{TARVIO_CRASH_KILLS} * 15")
  set_tests_properties(DownloadManagerCrashTest.EveryTaskEndsWithTheSourceContentWhereverItWasKilled
                       PROPERTIES TIMEOUT ${_tarvio_crash_timeout})
endif()
