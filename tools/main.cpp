// q7: the song module toolbox. Each subcommand registers its options and a runner.
#include <CLI/CLI.hpp>

#include <functional>
#include <iostream>
#include <memory>
#include <vector>

#include "tools/info_command.h"
#include "tools/render_command.h"

namespace {

constexpr int kUsageError = 2;

struct Command {
  CLI::App* app;
  std::function<int()> run;
};

Command addInfo(CLI::App& app) {
  auto options = std::make_shared<q7::InfoOptions>();
  CLI::App* sub = app.add_subcommand("info", "Validate a module and describe it");
  sub->add_option("MODULE", options->module, "Song module file")->required();
  sub->add_option("--rate", options->sampleRate, "Sample rate for lengths and checks (Hz)")
      ->capture_default_str();
  return {sub, [options] { return q7::runInfo(*options, std::cout, std::cerr); }};
}

Command addRender(CLI::App& app) {
  auto options = std::make_shared<q7::RenderOptions>();
  auto seconds = std::make_shared<double>(0.0);
  auto seed = std::make_shared<std::string>();
  CLI::App* sub =
      app.add_subcommand("render", "Render a module (default: the embedded song) to a WAV file");
  sub->add_option("MODULE", options->module, "Song module file");
  sub->add_option("-o,--output", options->output, "Output WAV file")->required();
  sub->add_option("--rate", options->sampleRate, "Sample rate (Hz)")->capture_default_str();
  sub->add_option("--start", options->startMs, "Start position (milliseconds)")
      ->capture_default_str();
  CLI::Option* secondsOption = sub->add_option(
      "--seconds", *seconds, "Length in seconds (default: until the song's tails have died away)");
  sub->add_flag("--float", options->floatSamples, "Write the synth's 32-bit float samples");
  CLI::Option* seedOption = sub->add_option(
      "--seed", *seed,
      std::string("LFO random seed: a number or 'random' (default: $") + q7::kSeedVariable +
          ", else " + std::to_string(q7::kDefaultSeed) + ")");
  return {sub, [options, seconds, seed, secondsOption, seedOption] {
            if (*secondsOption) options->seconds = *seconds;
            if (*seedOption) options->seed = *seed;
            return q7::runRender(*options, std::cout, std::cerr);
          }};
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"q7: tools for nx-Q7 song modules"};
  app.require_subcommand(1);
  const std::vector<Command> commands = {addInfo(app), addRender(app)};

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : kUsageError;
  }
  for (const Command& command : commands) {
    if (command.app->parsed()) return command.run();
  }
  return kUsageError;
}
