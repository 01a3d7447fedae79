// Options for the address sanitizer's runtime in test programs that load
// libtagdepot.so with dlopen. The library has thread-local storage of its
// own; the runtime's bookkeeping of such dynamically allocated TLS blocks
// goes stale here, and at exit the leak checker then reads a block list
// with garbage bounds and crashes ("Tracer caught signal 11"). Leak checking
// stays on; only the interception of dynamic TLS allocation is off. Options
// given in ASAN_OPTIONS still apply on top of these.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
  return "intercept_tls_get_addr=0";
}
