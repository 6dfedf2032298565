// GCC's -fsanitize-coverage=trace-cmp also reports floating-point compares,
// which the libFuzzer runtime has no hooks for; they carry no useful signal
// for a text parser, so they are dropped here.
extern "C" {
void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}
}
