// MD5 throughput on 1 MiB buffers: our implementation against OpenSSL's,
// measured in one run. Prints the ratio ours / OpenSSL at the end.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tervane/md5.h"

namespace {

std::vector<unsigned char> makeBuffer() {
    std::vector<unsigned char> data(1 << 20);
    std::uint32_t x = 12345;
    for (auto& b : data) {
        // The arithmetic wraps modulo 2^32 and the fixed seed gives every run the same bytes. The
        // first step takes 12345 to 87628868, whose top byte is 5. The top byte is used because
        // the low bits of such a generator repeat after short periods.
        x = x * 1664525u + 1013904223u;
        b = static_cast<unsigned char>(x >> 24);
    }
    return data;
}

const std::vector<unsigned char>& buffer() {
    // Filled on the first call and then shared, so both benchmarks hash identical bytes. They call
    // this before their timed loop, which keeps the fill out of the figures.
    static const std::vector<unsigned char> data = makeBuffer();
    return data;
}

void BM_Md5Ours(benchmark::State& state) {
    const auto& data = buffer();
    for (auto _ : state) {
        auto digest = tervane::md5(data.data(), data.size());
        // Without this the compiler could drop the hash, since nothing else reads the digest.
        benchmark::DoNotOptimize(digest);
    }
    // This total is what makes the library add the bytes_per_second counter that RatioReporter
    // looks up; at() throws if it is absent.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(data.size()));
}

void BM_Md5OpenSsl(benchmark::State& state) {
    const auto& data = buffer();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    for (auto _ : state) {
        EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(data.size()));
}

BENCHMARK(BM_Md5OpenSsl)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Md5Ours)->Repetitions(5)->ReportAggregatesOnly(true);

// Keeps the median throughput of each benchmark for the closing ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // Five repetitions also yield other aggregates, such as the mean, which must not
            // overwrite the median.
            if (run.aggregate_name == "median") {
                // function_name is the bare name without the repetition suffix, so main can look
                // it up by the registered function's name.
                median_[run.run_name.function_name] = run.counters.at("bytes_per_second");
            }
        }
    }
    double median(const std::string& name) const {
        auto it = median_.find(name);
        return it == median_.end() ? 0.0 : double(it->second);
    }

private:
    std::map<std::string, double> median_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double ours = reporter.median("BM_Md5Ours");
    const double openssl = reporter.median("BM_Md5OpenSsl");
    // A benchmark left out by a command-line filter has median 0, so this check also avoids a
    // division by zero.
    if (ours > 0 && openssl > 0) {
        std::printf("md5 1 MiB: ours %.1f MB/s, OpenSSL %.1f MB/s, ratio %.3f (goal >= 0.70)\n",
                    ours / 1e6, openssl / 1e6, ours / openssl);
    }
    return 0;
}
