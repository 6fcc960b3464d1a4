// The program's application object: the main window from the toolkit's
// start to its shutdown.
#include <gtest/gtest.h>

#include "executable/palto/palto_viewer.h"
#include "tests/support/gui/kolva_fake_peers.h"

namespace {

TEST(PaltoApplicationTest, TheWindowLivesFromTheToolkitsStartToItsShutdown) {
  KolvaTest::FakePeerFactory fakes;
  KolvaTest::AppFolder folder;
  std::unique_ptr<KolvaCpp::PaltoApplication> app = folder.make<KolvaCpp::PaltoApplication>();
  ASSERT_NE(app->getPeer(), nullptr);
  EXPECT_TRUE(app->hasWindowButtons());
  EXPECT_EQ(app->getModuleName(), "");
  EXPECT_EQ(app->mainWindow, nullptr);

  std::string title;
  int width = 0, height = 0;
  bool closed = false;
  fakes.onRun = [&] {
    ASSERT_NE(app->mainWindow, nullptr);
    KolvaTest::FakeWindowPeer* window = KolvaTest::FakePeerFactory::windowPeer(app->mainWindow);
    ASSERT_NE(window, nullptr);
    title = window->title;
    width = window->width;
    height = window->height;
    // File > Exit closes the window and asks the loop to quit.
    EXPECT_TRUE(window->chooseCommand(KolvaCpp::PaltoViewer::CmdExit));
    closed = app->mainWindow->peer == nullptr && fakes.quitRequested;
  };
  EXPECT_EQ(app->run(0, nullptr), 0);
  EXPECT_EQ(title, "Kolva viewer");
  EXPECT_EQ(width, 1024);
  EXPECT_EQ(height, 768);
  EXPECT_TRUE(closed);
  EXPECT_EQ(app->mainWindow, nullptr);
  // Without a window, and a second time, shutting down does nothing.
  app->onShutdown();
  app->onShutdown();
  EXPECT_EQ(app->mainWindow, nullptr);
}

}  // namespace
