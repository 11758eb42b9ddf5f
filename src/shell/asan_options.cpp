// Sanitizer builds of the window binaries: Qt WebEngine itself frees with a
// mismatched size and keeps memory until exit, which ASan would report and
// abort on. Our own code is still checked for everything else.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TONVALE_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TONVALE_ASAN 1
#endif

#ifdef TONVALE_ASAN
// The sanitizer runtime looks this name up.
extern "C" const char* __asan_default_options() {  // NOLINT(bugprone-reserved-identifier)
  return "new_delete_type_mismatch=0:detect_leaks=0";
}
#endif
