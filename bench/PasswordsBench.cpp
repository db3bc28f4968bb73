// The password widgets' per-keystroke work and one generator slider step (see README.md).
#include <benchmark/benchmark.h>

#include <string>

#include "Tessaly/ui/passwords/PasswordGeneratorModel.hpp"
#include "Tessaly/ui/passwords/PasswordPresentation.hpp"

namespace {

using namespace tessaly;

// One keystroke in a password field: the estimate and meter, and the colour runs of the text.
void StrengthAndColoursPerKeystroke(benchmark::State& state) {
    std::string password = "correct-horse-battery-staple-9X!";
    password.resize(static_cast<std::size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        benchmark::DoNotOptimize(PasswordPresentation::strengthMeter(password));
        benchmark::DoNotOptimize(PasswordPresentation::characterRuns(password));
    }
}
BENCHMARK(StrengthAndColoursPerKeystroke)->Arg(8)->Arg(64)->Arg(256);

// One step of the length slider: new options, a new password, the store left to the turn's end.
void GeneratorSliderStep(benchmark::State& state) {
    PasswordGeneratorModel::Environment environment;
    environment.load = [] { return PasswordGenerator::Options{}; };
    environment.store = [](const PasswordGenerator::Options&) {};
    environment.generate = [](const PasswordGenerator::Options& options) { return PasswordGenerator::generate(options); };
    environment.copy = [](std::string_view) {};
    ManualMainQueue queue;
    environment.mainQueue = &queue;
    auto model = PasswordGeneratorModel::make(environment);
    std::int64_t length = 8;
    for (auto _ : state) {
        length = length == 64 ? 8 : length + 1;
        model->setLength(length);
        queue.runUntilIdle();
    }
}
BENCHMARK(GeneratorSliderStep);

}  // namespace
