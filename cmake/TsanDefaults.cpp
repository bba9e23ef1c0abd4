// Built into every program of the thread-sanitizer build, children of the
// tests included, whatever environment they are started with. GLib, GIO,
// GObject and libsecret are not built with the sanitizer: what they do between
// their own threads (a bus connection's worker) is invisible to it and reads
// as races in their memory, or as a mutex unlocked by a stranger.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libglib-2.0.so.0\n"
           "called_from_lib:libgio-2.0.so.0\n"
           "called_from_lib:libgobject-2.0.so.0\n"
           "called_from_lib:libsecret-1.so.0\n"
           "race:libglib-2.0.so.0\n"
           "race:libgio-2.0.so.0\n"
           "race:libgobject-2.0.so.0\n";
}
