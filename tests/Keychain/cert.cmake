# Some of its cases use up every descriptor of the process while the keychain works. The
# sanitizer build's type check of a virtual call reads the object through a pipe, so it then
# fails for sound objects; its reports are printed but do not stop this program, as for pellix
# run out of descriptors by the end-to-end tests. Every other check still stops it, and
# AddressSanitizer still stops at any real fault of memory.
pellix_test(keychain_ovkeychain_test SRCS OVKeychainTest.cpp DEPS pellix::cert
  PROPERTIES ENVIRONMENT "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=0")
# A PKCS #11 module stand-in that notes who loads it. It is loaded by certutil, which has no
# sanitizer runtime, so it is built without the sanitizer builds' flags.
add_library(keychain_test_loadrecorder MODULE ${CMAKE_CURRENT_LIST_DIR}/LoadRecorderModule.c)
set_target_properties(keychain_test_loadrecorder PROPERTIES PREFIX "")
# The browser certificate installer, with the real certutil on NSS databases of its own.
pellix_test(keychain_firefoxcertmanager_test SRCS FirefoxCertManagerTest.cpp DEPS pellix::cert LABELS unit concurrency)
add_dependencies(keychain_firefoxcertmanager_test keychain_test_loadrecorder)
target_compile_definitions(keychain_firefoxcertmanager_test PRIVATE
  PELLIX_TEST_LOAD_RECORDER="$<TARGET_FILE:keychain_test_loadrecorder>")
