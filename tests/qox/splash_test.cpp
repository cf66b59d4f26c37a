// The splash on a screen scaled 2x: its picture is painted for the screen's
// pixels, not stretched from half as many.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QLabel>

#include "qox/SplashDlg.h"
#include "testing/ui/UiTestApp.h"

namespace {

class ScaledSplashTest : public ui::UiTest {
 protected:
  void SetUp() override {
    // Read when the application starts.
    setenv("QT_SCALE_FACTOR", "2", 1);
    UiTest::SetUp();
  }
  void TearDown() override {
    UiTest::TearDown();
    unsetenv("QT_SCALE_FACTOR");
  }
};

TEST_F(ScaledSplashTest, ThePictureHasTheScreensPixels) {
  auto* splash = new CSplashDlg();
  ASSERT_DOUBLE_EQ(splash->devicePixelRatioF(), 2.0);
  const QLabel* picture = splash->findChild<QLabel*>();
  ASSERT_NE(picture, nullptr);
  const QPixmap pixmap = picture->pixmap();
  EXPECT_DOUBLE_EQ(pixmap.devicePixelRatio(), 2.0);
  EXPECT_EQ(pixmap.size(), QSize(800, 400));
  // Its place on the screen keeps its size in device-independent pixels.
  EXPECT_EQ(splash->size(), QSize(400, 200));
  delete splash;
}

}  // namespace
