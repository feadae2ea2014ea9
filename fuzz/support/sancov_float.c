/* g++'s -fsanitize-coverage=trace-cmp also traces floating-point compares, hooks that neither
   libFuzzer's runtime nor the sanitizer runtimes define; these keep such objects linkable. */
__attribute__((weak)) void __sanitizer_cov_trace_cmpf(float a, float b) {
  (void)a;
  (void)b;
}
__attribute__((weak)) void __sanitizer_cov_trace_cmpd(double a, double b) {
  (void)a;
  (void)b;
}
