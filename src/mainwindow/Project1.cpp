#include <exception>
#include <stdexcept>

#include "mainwindow/Unit1.h"
#include "platform/forms/Application.h"

int main() {
    using bmpdpi::Application;
    try {
        Application.Initialize();
        Application.CreateForm<bmpdpi::TForm1>(bmpdpi::Form1);
        Application.Run();
    } catch (const std::exception& error) {
        // Only building the window can fail here; the commands report their own errors.
        Application.ShowException(error);
        return 1;
    } catch (...) {
        Application.ShowException(std::runtime_error("The window could not be built."));
        return 1;
    }
    return 0;
}
