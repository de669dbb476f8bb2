// A console program that uses the sound components without a window toolkit: it plays a
// static sound with position notifications, then streams a longer one to its end, serving the
// notifications in a main loop of its own.
//
//   soundparts_example                        plays two sounds it writes into a temporary folder
//   soundparts_example STATIC.wav STREAM.wav  plays the given PCM wave files
//   soundparts_example --write FOLDER         only writes its two sounds into FOLDER
//
// Exit status 0 when both sounds have played to their end, 1 on a failure, 2 on a wrong
// command line.
#include <stdlib.h>

#include <cerrno>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <soundparts/soundparts.h>

#include "console_player.h"
#include "generated_sounds.h"
#include "main_loop.h"

namespace {

// Both sounds together take about 6 s; a sound server that stops taking sound must not keep
// the program waiting forever.
constexpr std::chrono::seconds kTimeLimit{50};

// A folder of its own under the system's temporary folder, removed with everything in it.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "soundparts-example.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(),
                              "Cannot create a folder from " + pattern);
    }
    path_ = pattern;
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

int Usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s                        play two sounds of its own\n"
               "       %s STATIC.wav STREAM.wav  play a static sound, then stream the other\n"
               "       %s --write FOLDER         write its two sounds into FOLDER\n",
               program, program, program);
  return 2;
}

// Plays both sounds; returns the exit status. The device and every sound are gone when it
// returns, and every worker has ended.
int Play(const std::string& staticPath, const std::string& streamPath) {
  namespace sp = soundparts;
  example::MainLoop loop;
  // An exception in a notification handler is reported by the worker through the
  // application's error display; here it ends the run.
  bool handlerFailed = false;
  sp::SetShowExceptionHook([&handlerFailed](const std::string& message) {
    std::fprintf(stderr, "Error in a notification handler: %s\n",
                 sp::Cp1252ToUtf8(message).c_str());
    handlerFailed = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + kTimeLimit;

  int status = 0;
  {
    example::ConsolePlayer player;
    try {
      player.Open(staticPath, streamPath);
      player.PlayStatic();
      bool finished =
          loop.RunUntil([&] { return player.StaticEnded() || handlerFailed; }, deadline);
      if (finished && !handlerFailed) {
        player.PlayStream();
        finished = loop.RunUntil([&] { return player.StreamEnded() || handlerFailed; }, deadline);
      }
      if (!finished) {
        std::fprintf(stderr,
                     "The sound did not end within %lld s; is the sound output taking sound?\n",
                     static_cast<long long>(kTimeLimit.count()));
      }
      status = finished && !handlerFailed ? 0 : 1;
    } catch (const sp::Exception& error) {
      // The components' texts are Windows-1252; the console's are UTF-8.
      std::fprintf(stderr, "%s\n", sp::Cp1252ToUtf8(error.Message()).c_str());
      status = 1;
    } catch (const std::exception& error) {
      std::fprintf(stderr, "%s\n", error.what());
      status = 1;
    }
    // First the device with both sounds (the worker is told to end), while their owner still
    // exists ...
    sp::DirectSoundFinalize();
  }
  // ... then, with the owner gone, the last release of the DirectSound object and the wait for
  // every worker to have ended.
  sp::DirectSoundShutdown();
  sp::SetShowExceptionHook({});
  if (status == 0) std::printf("done\n");
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Line by line, also into a pipe: a reader sees each notification as it comes.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 2 && args[0] == "--write") {
      const example::GeneratedSounds sounds = example::WriteGeneratedSounds(args[1]);
      std::printf("%s\n%s\n", sounds.staticPath.c_str(), sounds.streamPath.c_str());
      return 0;
    }
    if (args.size() == 2 && args[0].starts_with("-")) return Usage(argv[0]);
    if (args.size() == 2) return Play(args[0], args[1]);
    if (!args.empty()) return Usage(argv[0]);

    const TemporaryFolder folder;
    const example::GeneratedSounds sounds = example::WriteGeneratedSounds(folder.Path());
    return Play(sounds.staticPath, sounds.streamPath);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
