/*
 * Opens targets and shows file dialogs by running the command-line tools xdg-open and zenity as
 * child processes. Both look the tool up on PATH first, which waits until the environment is
 * complete, and turn a missing tool or a bad exit code into an error text. The dialogs read the
 * user's choice from the child's standard output.
 */
#include "platform/desktop.h"

#include <cstdlib>

#include <fmt/format.h>

#include "platform/environment_gate.h"
#include "platform/process.h"

namespace desktop {
namespace {

// The wait comes before getenv, so the look-up sees the completed PATH. The fallback applies when
// PATH is unset; a PATH that is set but empty is returned as it is.
std::string path_variable() {
  process::wait_for_environment();
  const char* path = std::getenv("PATH");
  return path ? path : "/usr/local/bin:/usr/bin:/bin";
}

// A variable that is set but empty counts as no display.
bool has_display() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 && *x11) || (wayland && *wayland);
}

// Strips every trailing CR and LF: "/home/a\r\n" becomes "/home/a".
std::string trim_line_end(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

class XdgOpener final : public Opener {
 public:
  Result<void> open(const std::string& target) override {
    const auto opener = process::find_executable("xdg-open", path_variable());
    if (!opener) return fail("Failed to open: xdg-open is not installed");
    // The shell hands the target over as a positional argument (never parsed as shell text) and lets
    // setsid detach the opener, so that we neither wait for nor inherit the application it starts.
    auto run = process::run({.program = "sh",
                             .args = {"-c", "exec setsid -f \"$@\" </dev/null >/dev/null 2>&1", "sh",
                                      opener->string(), target},
                             .time_limit = std::chrono::seconds(10)});
    if (!run) return fail("Failed to open: " + run.error());
    if (!run->success()) return fail(fmt::format("Failed to open: xdg-open could not be started ({})", run->exit_code));
    return {};
  }
};

class ZenityDialogs final : public FileDialogs {
 public:
  Result<std::optional<std::string>> pick_folder() override {
    auto chosen = run({"--file-selection", "--directory", "--title=Choose a folder"});
    if (!chosen) return fail(chosen.error());
    if (!*chosen) return std::optional<std::string>();
    return std::optional(trim_line_end(**chosen));
  }

  Result<std::vector<std::string>> pick_files(const std::string& filter_name,
                                              const std::vector<std::string>& extensions) override {
    // With the name "Images" and the extensions png and jpg this gives "Images | *.png *.jpg".
    std::string filter = filter_name + " |";
    for (const auto& extension : extensions) filter += " *." + extension;
    auto chosen = run({"--file-selection", "--multiple", "--separator=\n", "--title=Choose images",
                       "--file-filter=" + filter});
    if (!chosen) return fail(chosen.error());
    std::vector<std::string> paths;
    if (!*chosen) return paths;
    std::size_t start = 0;
    const std::string& text = **chosen;
    // Splits at newlines and skips empty pieces. "/a.png\n/b.png\n" gives the ranges 0 to 6 and 7
    // to 13, then start is 14, the size, and the loop ends. A last path without a newline runs to
    // the end of the text.
    while (start < text.size()) {
      auto end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      if (end > start) paths.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return paths;
  }

 private:
  // The dialog's output, nullopt when the user cancelled.
  static Result<std::optional<std::string>> run(std::vector<std::string> args) {
    if (!has_display()) return fail("No display to show a file dialog on.");
    if (!process::find_executable("zenity", path_variable())) {
      return fail("No file dialog is available: install zenity.");
    }
    auto dialog = process::run({.program = "zenity", .args = std::move(args)});
    if (!dialog) return fail("Failed to open the file dialog: " + dialog.error());
    // zenity exits with 1 when the user cancels or closes the dialog, so this test must come
    // before the general failure test.
    if (dialog->exit_code == 1) return std::optional<std::string>();
    if (!dialog->success()) {
      return fail(fmt::format("The file dialog failed ({}): {}", dialog->exit_code, trim_line_end(dialog->err)));
    }
    return std::optional(dialog->out);
  }
};

}  // namespace

std::unique_ptr<Opener> system_opener() { return std::make_unique<XdgOpener>(); }

std::unique_ptr<FileDialogs> system_file_dialogs() { return std::make_unique<ZenityDialogs>(); }

}  // namespace desktop
