#pragma once

#include <functional>
#include <string>

namespace bmpdpi {

// Shows a modal message box with the text and an OK button, and returns when the user closes it.
// Without a running widget application (the command-line tool) the text goes to standard error.
void ShowMessage(const std::string& text);

// Replaces where ShowMessage sends its text for as long as this object lives; the previous
// destination comes back when it is destroyed. The command-line tool uses it to collect the
// messages of the routines it calls.
class ScopedMessageHandler {
  public:
    explicit ScopedMessageHandler(std::function<void(const std::string&)> handler);
    ~ScopedMessageHandler();
    ScopedMessageHandler(const ScopedMessageHandler&) = delete;
    ScopedMessageHandler& operator=(const ScopedMessageHandler&) = delete;

  private:
    std::function<void(const std::string&)> previous_;
};

}  // namespace bmpdpi
