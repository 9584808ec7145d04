# Tests of the serial port, the NMEA engine and the GNSS receivers.
korva_test(NAME korvaio_uart_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../Util/test/UART_test.cpp
  LIBS KorvaIO korva_sim_fakes korva_sim_serial)
korva_test(NAME korvaio_nmea_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test/nmea_parse_test.cpp ${CMAKE_CURRENT_LIST_DIR}/test/nmea_engine_test.cpp
  LIBS KorvaIO korva_sim_fakes korva_sim_serial)
korva_test(NAME korvaio_gnss_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test/receivers_test.cpp
  LIBS KorvaIO korva_sim_fakes korva_sim_serial TIMEOUT 60)
