// The labels file: text labels with their defaults and background rule,
// picture labels, failed labels, and files that give no labels.
#include "executable/palto/palto_labels.h"

#include <gtest/gtest.h>

#include "appkit/utils/kolva_font.h"
#include "kernel/image/kolva_image.h"
#include "tests/appkit/viewer/kolva_viewer_test_support.h"
#include "tests/executable/palto/palto_test_support.h"
#include "tests/support/gui/kolva_fake_peers.h"

using KolvaCpp::Color;
using KolvaCpp::SceneLabel;
using KolvaCpp::SceneLabels;

namespace {

// The labels list lives as long as the test and is handed to each load() again, which lets a test
// see what a later load replaces, keeps or empties.
class LabelsTest : public ::testing::Test {
 protected:
  std::string file(const std::string& name) { return dir.file(name); }
  std::vector<std::string> applLines() { return KolvaTest::logLines(app.logText(), "APPL"); }
  bool load(const std::string& xml) {
    EXPECT_TRUE(KolvaTest::writeFile(file("labels.xml"), xml));
    // Clearing the log just before the load makes applLines() report this load alone.
    app.clearLog();
    return SceneLabels::load(file("labels.xml"), labels);
  }
  // A 3 x 2 RGB picture in the portable pixmap format.
  std::string writePicture(const std::string& name) {
    std::string ppm = "P6\n3 2\n255\n";
    const unsigned char pixels[] = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 0, 0, 255, 255, 255, 0, 255};
    // The picture is 3 * 2 * 3 = 18 bytes, some of them zero, so it is appended by length.
    ppm.append(reinterpret_cast<const char*>(pixels), sizeof(pixels));
    EXPECT_TRUE(KolvaTest::writeFile(file(name), ppm));
    return file(name);
  }

  KolvaTest::TestApplication app;
  KolvaTest::FakePeerFactory fakes;
  KolvaTest::TempDir dir;
  std::vector<SceneLabel> labels;
};

TEST_F(LabelsTest, TextLabelsTakeTheirAttributesOrTheDefaults) {
  ASSERT_TRUE(
      load("<labels>"
           "  <text_label text='Hello' bounding_box='1 2 3 40 50 6'/>"
           "  <text_label text='Big' size='48' color='1 1 0 0.5' background_color='0 0 0 1' "
           "background_enabled='false'/>"
           "</labels>"));
  ASSERT_EQ(labels.size(), 2u);
  const SceneLabel& a = labels[0];
  EXPECT_EQ(a.kind, SceneLabel::TextLabel);
  EXPECT_EQ(a.box, KolvaCpp::Box3d(1, 2, 3, 40, 50, 6));
  ASSERT_TRUE(a.textRender);
  EXPECT_EQ(a.textRender->text, "Hello");
  // The first label gives only its text and box, so its height of 24, blue text, white background
  // colour and switched-off background are the defaults.
  EXPECT_EQ(a.textRender->height, 24);
  // The box also places the text: its low corner becomes the position and its high corner the
  // opposite corner.
  EXPECT_EQ(a.textRender->position, KolvaCpp::Point3d(1, 2, 3));
  EXPECT_EQ(a.textRender->corner, KolvaCpp::Point3d(40, 50, 6));
  EXPECT_EQ(a.textRender->textColor, Color(0, 0, 1, 1));
  EXPECT_EQ(a.textRender->backgroundColor, Color(1, 1, 1, 1));
  EXPECT_FALSE(a.textRender->background);
  EXPECT_TRUE(a.textRender->flipY);
  const SceneLabel& b = labels[1];
  ASSERT_TRUE(b.textRender);
  EXPECT_EQ(b.textRender->height, 48);
  EXPECT_EQ(b.textRender->textColor, Color(1, 1, 0, 0.5f));
  EXPECT_EQ(b.textRender->backgroundColor, Color(0, 0, 0, 1));
  // Without a bounding_box the label is still accepted and keeps a default box.
  EXPECT_EQ(b.box, KolvaCpp::Box3d());
  EXPECT_EQ(applLines(), std::vector<std::string>{});
}

TEST_F(LabelsTest, TheBackgroundIsOnUnlessExactlyFalse) {
  const struct {
    const char* attribute;
    bool background;
  } cases[] = {{"", false},
               {"background_enabled='false'", false},
               {"background_enabled='true'", true},
               {"background_enabled='FALSE'", true},
               {"background_enabled='no'", true},
               {"background_enabled=''", true}};
  for (const auto& c : cases) {
    ASSERT_TRUE(load(std::string("<l><text_label text='t' ") + c.attribute + "/></l>")) << c.attribute;
    // A size of 1 in every round shows that a successful load replaces the earlier labels and does
    // not add to them.
    ASSERT_EQ(labels.size(), 1u);
    ASSERT_TRUE(labels[0].textRender);
    EXPECT_EQ(labels[0].textRender->background, c.background) << c.attribute;
  }
}

TEST_F(LabelsTest, PictureLabelsAndFailedLabels) {
  const std::string picture = writePicture("pic.ppm");
  ASSERT_TRUE(
      load("<labels>"
           "  <image_label file='" +
           picture +
           "' bounding_box='0 0 0 30 20 0'/>"
           "  <image_label bounding_box='0 0 0 1 1 1'/>"
           "  <image_label file='" +
           file("missing.png") +
           "'/>"
           "  <text_label text='too big' size='5000'/>"
           "  <text_label text='negative' size='-3'/>"
           "  <text_label text='empty size' size=''/>"
           "  <Text_Label text='not a label'/>"
           "  <note text='skipped'/>"
           "</labels>"));
  // Eight elements give six labels. Element names are case-sensitive, so Text_Label is skipped
  // like note, without a log line. Labels that fail keep their place, so indexes follow the order
  // in the file.
  ASSERT_EQ(labels.size(), 6u);
  EXPECT_EQ(labels[0].kind, SceneLabel::ImageLabel);
  EXPECT_EQ(labels[0].file, picture);
  ASSERT_TRUE(labels[0].image);
  EXPECT_EQ(labels[0].image->dims[0], 3);
  EXPECT_EQ(labels[0].image->dims[1], 2);
  EXPECT_EQ(labels[0].box, KolvaCpp::Box3d(0, 0, 0, 30, 20, 0));
  // load() makes no texture, so it also works here, where the fixture sets up no GL context.
  EXPECT_FALSE(labels[0].texture);
  for (int i : {1, 2, 3, 4}) EXPECT_EQ(labels[size_t(i)].kind, SceneLabel::FailedLabel) << i;
  EXPECT_EQ(labels[5].kind, SceneLabel::TextLabel);
  ASSERT_TRUE(labels[5].textRender);
  // An empty size reads as 0 and is accepted, unlike a missing one, which gives 24.
  EXPECT_EQ(labels[5].textRender->height, 0);
  // There is one line for each failed label, in file order. The range check on the size rejects
  // both 5000 and -3.
  EXPECT_EQ(applLines(), (std::vector<std::string>{
                             "ERROR Error: LoadLabels failed: no file specified",
                             "ERROR Error: LoadLabels failed: cannot open file " + file("missing.png"),
                             "ERROR Error: LoadLabels failed: invalid size 5000",
                             "ERROR Error: LoadLabels failed: invalid size -3"}));
}

TEST_F(LabelsTest, FilesThatGiveNoLabelsKeepTheOldOnes) {
  ASSERT_TRUE(load("<labels><text_label text='kept'/></labels>"));
  ASSERT_EQ(labels.size(), 1u);
  // Each of these loads returns false and must leave the list as it was, which the check for
  // "kept" below proves for all of them together.
  EXPECT_FALSE(load("not xml <"));
  EXPECT_FALSE(load(""));
  EXPECT_FALSE(SceneLabels::load(file("missing.xml"), labels));
  // A document whose macros would make text beyond the reader's bound
  // (aliases a01 .. a30, each two references of the next, applied in name
  // order) is refused by the reader.
  std::string bomb = "<labels>";
  // Each alias doubles the references: $(a01) becomes two of $(a02), then four of $(a03), and
  // after 30 steps 2^30 of $(a31). At 6 characters each that is over 6 billion characters.
  for (int i = 1; i <= 30; i++) {
    // The zero keeps name order equal to number order: a02 sorts before a10, while a2 would sort
    // after it. For i = 9 the next name is a10, without a zero.
    const std::string next = "$(a" + std::string(i + 1 < 10 ? "0" : "") + std::to_string(i + 1) + ")";
    bomb += "<alias key='a" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "' value='" + next + next +
            "'/>";
  }
  bomb += "<text_label text='$(a01)'/></labels>";
  EXPECT_FALSE(load(bomb));
  ASSERT_EQ(labels.size(), 1u);
  EXPECT_EQ(labels[0].textRender->text, "kept");
  // A file without labels empties the list.
  EXPECT_TRUE(load("<labels/>"));
  EXPECT_TRUE(labels.empty());
}

}  // namespace
