// The leak checker's suppressions for a sanitized program that runs the desktop window or the Secret Service
// client. The checker reads them from the program itself when it starts, so this file is compiled into every
// program that may load those libraries: the desktop program, whose modules are loaded later, and the tests that
// link the window directly.
#if defined(__SANITIZE_ADDRESS__)
// The toolkit's libraries keep caches they never free (fonts, the JavaScript engine, D-Bus, GLib's own), which
// the leak checker of sanitized builds would report at exit.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libwebkit2gtk-4.1.so\n"
         "leak:libdbus-1.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n";
}
// The sanitizer's record of dynamic thread-local storage misreads the blocks of libraries loaded by dlopen (the
// modules' toolkits) on this C library, and the leak checker then faults at exit. Without that record those blocks
// are not scanned; what the toolkits allocate is suppressed above.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
  return "intercept_tls_get_addr=0";
}
// Without the list of used suppressions on every exit.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_options() {
  return "print_suppressions=0";
}
#endif
