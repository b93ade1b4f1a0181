#pragma once

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <memory>

namespace bmpdpi::test {

// Text in metafiles needs the application's font database: one QGuiApplication (offscreen) for
// the whole test program.
class GuiApplicationEnvironment : public testing::Environment {
  public:
    void SetUp() override {
        if (QCoreApplication::instance() == nullptr) {
            qputenv("QT_QPA_PLATFORM", "offscreen");
            application_ = std::make_unique<QGuiApplication>(argc_, argv_);
        }
    }
    void TearDown() override { application_.reset(); }

  private:
    int argc_ = 1;
    char name_[8] = "tests";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QGuiApplication> application_;
};

}  // namespace bmpdpi::test
