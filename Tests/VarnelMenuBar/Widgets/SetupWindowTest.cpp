/*
 * These tests check the set-up window with an enrollment that does not finish until the test says
 * so. The enroll function records each server and code pair and keeps only the latest completion
 * in `pending`. `answer` later delivers a success or an exception to it, much as a finished
 * network request would. The tests cover when Connect is allowed, how the window looks while
 * working and after a failure, closing with Escape during an enrollment, and when a saved server
 * is filled in on `present`.
 */
#include "VarnelMenuBar/SetupWindow.hpp"

#include "TraySupport.hpp"
#include "VarnelKit/Agent/AgentSettings.hpp"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <gtest/gtest.h>
#include <unistd.h>

namespace varnel::tray {
namespace {

// The window with an enrollment that waits until the test answers it.
class SetupWindowTest : public ::testing::Test {
protected:
    // The widgets are found by object name once here. The window must be active before the tests
    // send key presses, and the wait for that is bounded by `hangBound`.
    void SetUp() override {
        window = std::make_unique<SetupWindow>(
            [this](std::string server, std::string code, std::function<void(SetupWindow::Outcome)> done) {
                // An empty server string stands for the default server, as the second Connect in
                // the unreachable test shows.
                calls.emplace_back(std::move(server), std::move(code));
                // Each call overwrites the stored completion, so only the latest enrollment can be
                // answered.
                pending = std::move(done);
            },
            [this](const Enrollment::Success& success) { enrolled.push_back(success); });
        code = window->findChild<QLineEdit*>("codeField");
        server = window->findChild<QLineEdit*>("serverField");
        toggle = window->findChild<QCheckBox*>("serverToggle");
        connectButton = window->findChild<QPushButton*>("connectButton");
        message = window->findChild<QLabel*>("messageLabel");
        window->present();
        ASSERT_TRUE(QTest::qWaitForWindowActive(
            window.get(), static_cast<int>(std::chrono::milliseconds(testing::hangBound).count())));
    }

    // On the box itself: the check box is as wide as the window, its hit area is not.
    void clickBox() { QTest::mouseClick(toggle, Qt::LeftButton, {}, QPoint(6, toggle->height() / 2)); }

    void answer(SetupWindow::Outcome outcome) {
        ASSERT_TRUE(pending);
        // `pending` is cleared before the completion runs, so answering twice fails the assert
        // above, and a completion that starts another enrollment can store a new one.
        auto done = std::exchange(pending, nullptr);
        done(std::move(outcome));
    }

    TestFolders folders;
    std::unique_ptr<SetupWindow> window;
    std::vector<std::pair<std::string, std::string>> calls;
    std::function<void(SetupWindow::Outcome)> pending;
    std::vector<Enrollment::Success> enrolled;
    QLineEdit* code = nullptr;
    QLineEdit* server = nullptr;
    QCheckBox* toggle = nullptr;
    QPushButton* connectButton = nullptr;
    QLabel* message = nullptr;
};

TEST_F(SetupWindowTest, ReturnConnectsOnlyOnceACodeIsTypedAndPassesItUntrimmed) {
    EXPECT_EQ(window->width(), 460);
    EXPECT_EQ(window->windowTitle(), "Set up Varnel");
    EXPECT_FALSE(connectButton->isEnabled());
    // A code of only blanks and a tab leaves Connect disabled, and Return does nothing.
    QTest::keyClicks(code, "  \t ");
    EXPECT_FALSE(connectButton->isEnabled());
    QTest::keyClick(code, Qt::Key_Return);
    EXPECT_TRUE(calls.empty()) << "Return connected without a code";

    code->setText("  VRNL-2345-6789 ");
    EXPECT_TRUE(connectButton->isEnabled());
    QTest::keyClick(code, Qt::Key_Return);
    ASSERT_EQ(calls.size(), 1u);
    // The toggle is off, so the server is empty, and the code keeps its leading and trailing
    // spaces.
    EXPECT_EQ(calls[0], (std::pair<std::string, std::string>{"", "  VRNL-2345-6789 "}));
}

TEST_F(SetupWindowTest, WhileEnrollingEverythingWaitsAndARejectedCodeIsSelectedUnderARedMessage) {
    code->setText("VRNL-2345-6789");
    QTest::mouseClick(connectButton, Qt::LeftButton);
    EXPECT_TRUE(window->isWorking());
    EXPECT_FALSE(connectButton->isEnabled());
    EXPECT_EQ(connectButton->text(), QString::fromUtf8("Connecting\u2026"));
    EXPECT_FALSE(code->isEnabled());
    EXPECT_FALSE(toggle->isEnabled());
    // Return while working starts no second enrollment.
    QTest::keyClick(window.get(), Qt::Key_Return);
    EXPECT_EQ(calls.size(), 1u) << "a second Connect while enrolling";

    // A failure is delivered as an exception pointer, while a success is passed as a value.
    answer(std::make_exception_ptr(Enrollment::Failure::codeRejected()));
    EXPECT_FALSE(window->isWorking());
    EXPECT_TRUE(connectButton->isEnabled());
    EXPECT_EQ(connectButton->text(), "Connect");
    EXPECT_EQ(message->text().toStdString(), Enrollment::Failure::codeRejected().description());
    EXPECT_EQ(message->palette().color(QPalette::WindowText), QColor(0xFF, 0x3B, 0x30));
    // The whole rejected code is selected, so typing replaces it.
    EXPECT_EQ(code->selectedText(), "VRNL-2345-6789");
    EXPECT_TRUE(window->isVisible());
}

TEST_F(SetupWindowTest, AnUnreachableServerPutsTheCursorInTheServerField) {
    clickBox();
    ASSERT_TRUE(server->isVisible());
    // A host and port without a scheme are passed exactly as typed.
    server->setText("varnel.example:8443");
    code->setText("VRNL-2345-6789");
    QTest::mouseClick(connectButton, Qt::LeftButton);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, "varnel.example:8443");
    answer(std::make_exception_ptr(Enrollment::Failure::unreachable("Could not connect to the server.")));
    // The focus may arrive only after pending events run, so it is polled.
    EXPECT_TRUE(waitUntil([&] { return server->hasFocus(); }));

    // Turning the box off empties the field: the next Connect goes to the default server.
    clickBox();
    EXPECT_TRUE(server->text().isEmpty());
    EXPECT_FALSE(server->isVisible());
    QTest::mouseClick(connectButton, Qt::LeftButton);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].first, "");
}

TEST_F(SetupWindowTest, EscapeClosesAtOnceAndALaterSuccessStillCounts) {
    code->setText("VRNL-2345-6789");
    QTest::mouseClick(connectButton, Qt::LeftButton);
    QSignalSpy finished(window.get(), &QDialog::finished);
    QTest::keyClick(window.get(), Qt::Key_Escape);
    // Escape during an enrollment finishes the dialog exactly once, without waiting for the
    // answer.
    EXPECT_EQ(finished.count(), 1);
    EXPECT_FALSE(window->isVisible());

    // The late success still reaches the enrolled callback, and the window stays hidden.
    answer(Enrollment::Success{42, "Front desk"});
    ASSERT_EQ(enrolled.size(), 1u);
    EXPECT_EQ(enrolled[0], (Enrollment::Success{42, "Front desk"}));
    EXPECT_FALSE(window->isVisible());
}

// Writes the settings file that `present` reads. No device id is set.
void saveSettings(const std::string& server, const std::string& realtimeHost) {
    AgentSettings settings;
    settings.deviceName = "Front desk";
    settings.serverURL = *parseAbsoluteUrl(server);
    settings.reverb = ReverbSettings{"key", realtimeHost, 8080, "https"};
    settings.save();
}

TEST_F(SetupWindowTest, PresentPrefillsTheSavedServerOnlyIntoAnEmptyField) {
    // The window is closed first so that `present` runs its prefill again.
    window->close();
    saveSettings("https://[::1]:8443", "::1");
    window->present();
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_TRUE(server->isVisible());
    EXPECT_EQ(server->text(), "[::1]:8443");

    server->setText("typed.example");
    window->close();
    window->present();
    // Text already in the field is not replaced by the saved server.
    EXPECT_EQ(server->text(), "typed.example");
}

// Settings that another user put there may name their own server: no address is offered.
TEST_F(SetupWindowTest, PresentOffersNoServerFromSettingsOfAnotherUser) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "a file of another user needs root";
    window->close();
    saveSettings("https://elsewhere.example", "elsewhere.example");
    // Gives the file to another user id, which only root can do, hence the skip above.
    ASSERT_EQ(::chown(AgentSettings::fileURL().c_str(), 65534, 65534), 0);
    window->present();
    EXPECT_FALSE(toggle->isChecked());
    EXPECT_EQ(server->text(), "");
}

} // namespace
} // namespace varnel::tray
