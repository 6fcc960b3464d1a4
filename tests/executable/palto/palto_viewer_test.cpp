// The firm's window as a whole: start-up (the data set opened twice, the
// firm's keys, the side widgets), the configuration keys, the menu bar and
// its commands, and the file commands.
#include <gtest/gtest.h>

#include "appkit/utils/kolva_font.h"
#include "tests/executable/palto/palto_viewer_fixture.h"
#include "tests/support/kolva_test_log.h"

using KolvaCpp::Color;
using KolvaCpp::PaltoViewer;

namespace {

// The temporary folder belongs to the fixture object, and GoogleTest makes a new one for each
// test, so the files of one test are not there for the next.
class PaltoViewerTest : public KolvaTest::PaltoFixture {
 protected:
  std::string file(const std::string& name) { return files.file(name); }
  std::vector<std::string> viewerLines() const { return lines("VIEWER"); }

  KolvaTest::TempDir files;
};

// The substr(8) cuts the eight characters of "<viewer>" off the fixture's configuration, because
// the string here opens that node itself to put the alias before the data set node.
TEST_F(PaltoViewerTest, StartUpOpensTheFirstDataSetNodeTwiceWithTheFirmsKeys) {
  // The grid text holds the bounds, then columns and rows, then one "index value" pair a line.
  // Indexes run along the rows: in 4 columns, index 5 is column 1 of row 1 (1 * 4 + 1), which is
  // why cell(1, 1) is 3 below.
  ASSERT_TRUE(KolvaTest::writeFile(file("grid.txt"), "0 511 0 255\n4 2\n0 1\n5 3\n"));
  ASSERT_TRUE(KolvaTest::writeFile(file("labels.xml"), "<l><text_label text='a'/></l>"));
  // An alias macro comes first: the data set node is still the one opened.
  start("<viewer><alias key='here' value='" + files.path() + "'/>" +
        imageConfig("<grid file='$(here)/grid.txt'/><labels file='$(here)/labels.xml'/>"
                    "<measure_tool color='0 1 0 1'/>")
            .substr(8));
  PaltoViewer& w = palto();
  std::vector<std::string> opened;
  for (const std::string& line : viewerLines())
    if (line.find("Changing the dataset") != std::string::npos) opened.push_back(line);
  // The whole filtered list is compared, so a third opening would fail the test as surely as a
  // missing second one.
  EXPECT_EQ(opened, (std::vector<std::string>{"INFO Changing the dataset to [img]",
                                              "INFO Changing the dataset to [img]"}));
  // Two openings leave one volume and one item: the second replaces what the first brought in
  // instead of adding to it.
  EXPECT_EQ(w.volumes.size(), 1u);
  EXPECT_EQ(w.items.size(), 1u);

  // The grid file: loaded (locked by its cells, then unlocked because the
  // node says nothing of "locked"), the mode Grid Edit.
  EXPECT_EQ(w.gridFile, files.file("grid.txt"));
  EXPECT_EQ(w.grid.gridColumns, 4u);
  EXPECT_EQ(w.grid.cell(1, 1), 3);
  EXPECT_FALSE(w.grid.gridLocked);
  EXPECT_EQ(w.mode, PaltoViewer::ModeGridEdit);
  ASSERT_TRUE(w.modeLabel);
  EXPECT_EQ(w.modeLabel->text, "Grid Edit Mode");
  // Labels shown as their file's result; the measure colours.
  EXPECT_TRUE(w.labelsShown);
  EXPECT_EQ(w.labels.size(), 1u);
  // The tool's node sets just the line colour; the background is the value used when the node
  // names none.
  EXPECT_EQ(w.measureColor, Color(0, 1, 0, 1));
  EXPECT_EQ(w.measureBackground, Color(1, 1, 1, 0.8f));

  // The side widgets: only the colour sliders show.
  KolvaTest::FakeWindowPeer* win = window();
  ASSERT_NE(win, nullptr);
  // Pane 1 is the right side and pane 0 the left. Hidden widgets stay children of their pane, so
  // the lists prove place and order, and visibility is checked apart from them.
  const auto right = KolvaTest::FakePeerFactory::peerOf<KolvaTest::FakeLayoutPeer>(win->pane(1))->children();
  const auto left = KolvaTest::FakePeerFactory::peerOf<KolvaTest::FakeLayoutPeer>(win->pane(0))->children();
  EXPECT_EQ(right, (std::vector<KolvaCpp::Component*>{w.colorButton, w.lineColorSliders}));
  EXPECT_EQ(left, (std::vector<KolvaCpp::Component*>{w.thicknessLabel, w.thicknessSlider}));
  EXPECT_TRUE(w.lineColorSliders->isVisible());
  EXPECT_FALSE(w.colorButton->isVisible());
  EXPECT_FALSE(w.colorButton->isEnabled());
  EXPECT_FALSE(w.thicknessLabel->isVisible());
  EXPECT_FALSE(w.thicknessSlider->isVisible());
  auto* swatch = KolvaTest::FakePeerFactory::peerOf<KolvaTest::FakeButtonPeer>(w.colorButton);
  ASSERT_NE(swatch, nullptr);
  EXPECT_EQ(std::vector<int>(swatch->color, swatch->color + 4), (std::vector<int>{255, 255, 255, 255}));
  EXPECT_EQ(w.thicknessSlider->getMinimum(), 1);
  EXPECT_EQ(w.thicknessSlider->getMaximum(), 10);
  EXPECT_EQ(w.thicknessSlider->getValue(), 1);
  EXPECT_EQ(w.lineThickness, 1);
}

TEST_F(PaltoViewerTest, LabelsAndGridKeysOfTheDataSetNode) {
  ASSERT_TRUE(KolvaTest::writeFile(file("labels.xml"), "<l/>"));
  ASSERT_TRUE(KolvaTest::writeFile(file("grid.txt"), "0 9 0 9\n1 1\n0 2\n"));
  // A labels file decides by whether it loads, overriding "show" both ways; even a file without
  // labels counts as loaded. Without a file, "show" counts and must be exactly 'true'. The same
  // exact match holds for "locked", which works without a grid file too: 'TRUE' unlocks the grid
  // that its filled cell had locked.
  const struct {
    std::string children;
    bool labelsShown;
    bool locked;
  } cases[] = {
      {"", false, false},
      {"<labels show='true'/>", true, false},
      {"<labels show='yes'/>", false, false},
      {"<labels show='false' file='" + file("labels.xml") + "'/>", true, false},
      {"<labels show='true' file='" + file("missing.xml") + "'/>", false, false},
      {"<grid file='" + file("grid.txt") + "' locked='true'/>", false, true},
      {"<grid file='" + file("grid.txt") + "' locked='TRUE'/>", false, false},
      {"<grid locked='true'/>", false, true},
  };
  for (const auto& c : cases) {
    start(imageConfig(c.children));
    EXPECT_EQ(palto().labelsShown, c.labelsShown) << c.children;
    EXPECT_EQ(palto().grid.gridLocked, c.locked) << c.children;
  }
}

TEST_F(PaltoViewerTest, AConfiguredGridDoesNotReplaceEditsThatWereNotSaved) {
  ASSERT_TRUE(KolvaTest::writeFile(file("grid.txt"), "0 511 0 255\n2 1\n"));
  start(imageConfig("<grid file='" + file("grid.txt") + "'/>"));
  PaltoViewer& w = palto();
  w.grid.brush = 2;
  // The grid has two columns over x 0 to 511, so x = 100 falls in the first; with one row, the
  // painted cell is index 0. That is the "0 2" expected in the saved file.
  ASSERT_TRUE(w.grid.paint(100, 100));
  // Emptied here so that the refusal found below can come from the second opening alone.
  clearLog();
  // Opening the data set again (as the url box does) reads the node again.
  w.openUrl("img");
  EXPECT_TRUE(KolvaTest::hasLine(
      paltoLines(), "INFO Attempting to overwrite a modified grid.  Preventing this to avoid losing data"));
  EXPECT_EQ(w.grid.cell(0, 0), 2);
  EXPECT_TRUE(w.grid.gridModified);
  EXPECT_TRUE(w.grid.gridLocked);
  EXPECT_EQ(w.gridFile, file("grid.txt"));
  // s saves the edits to their own file.
  EXPECT_TRUE(key('s'));
  EXPECT_EQ(KolvaTest::readFile(file("grid.txt")), "0 511 0 255\n2 1\n0 2\n");
  EXPECT_FALSE(w.grid.gridModified);
  // Saving cleared the modified flag, so this opening is free to read the file again; the 2 now
  // comes from the disk.
  w.openUrl("img");
  EXPECT_EQ(w.grid.cell(0, 0), 2);
  EXPECT_FALSE(w.grid.gridLocked);  // loaded again, then "locked" of the node
}

TEST_F(PaltoViewerTest, TheMenuBarAndItsCommands) {
  start(imageConfig());
  PaltoViewer& w = palto();
  const KolvaCpp::MenuItem menu = window()->menu;
  // Joins the titles of one menu level, without going into submenus. A negative id marks a
  // separator, written as "-".
  auto titles = [](const KolvaCpp::MenuItem& m) {
    std::string s;
    for (const KolvaCpp::MenuItem& c : m.children) s += (c.id < 0 ? std::string("-") : c.title) + "|";
    return s;
  };
  ASSERT_EQ(menu.children.size(), 3u);
  EXPECT_EQ(titles(menu), "File|Mode|View|");
  EXPECT_EQ(titles(menu.children[0]),
            "Open image...|-|Open Annotation...|Save Annotation...|-|Open Grid...|Save Grid...|-|Exit|");
  EXPECT_EQ(titles(menu.children[1]), "Annotation|Grid Edit|Color Grid|Measure Tool|");
  EXPECT_EQ(titles(menu.children[2]),
            "PiP|Ruler|Labels|-|Wait coarse level|Number of levels|-|Mirror X|Mirror Y|-|Refresh "
            "data|Refresh labels|");
  // Separators take an index as well, which makes "Number of levels" child 5 of the View menu.
  EXPECT_EQ(titles(menu.children[2].children[5]), "1|2|3|4|5|6|");

  // An id that belongs to no command gives an invalid description and cannot be performed.
  EXPECT_FALSE(w.getCommand(19).isValid());
  EXPECT_FALSE(w.getCommand(306).isValid());
  EXPECT_FALSE(w.performCommand(19));
  // Checked flags follow the state.
  EXPECT_TRUE(w.getCommand(PaltoViewer::CmdPip).checked);  // a 2-D data set has the inset
  // The inset starts switched on, so the first command turns it off; the ruler below starts off
  // and goes the other way.
  EXPECT_TRUE(w.performCommand(PaltoViewer::CmdPip));
  EXPECT_FALSE(w.getCommand(PaltoViewer::CmdPip).checked);
  EXPECT_FALSE(w.getCommand(PaltoViewer::CmdRuler).checked);
  EXPECT_TRUE(w.performCommand(PaltoViewer::CmdRuler));
  EXPECT_TRUE(w.ruler.enabled);
  EXPECT_TRUE(w.getCommand(PaltoViewer::CmdRuler).checked);
  EXPECT_TRUE(w.performCommand(PaltoViewer::CmdLabels));
  EXPECT_TRUE(w.getCommand(PaltoViewer::CmdLabels).checked);
  EXPECT_TRUE(w.performCommand(PaltoViewer::CmdWaitCoarse));
  EXPECT_TRUE(w.getCommand(PaltoViewer::CmdWaitCoarse).checked);
  // Levels: checked when every query has that many.
  EXPECT_TRUE(w.getCommand(PaltoViewer::CmdLevels + 2).checked);
  // The offset is one less than the number of levels: + 2 is the entry "3", checked at start, and
  // + 4 is "5". Choosing one unchecks the other.
  EXPECT_TRUE(w.performCommand(PaltoViewer::CmdLevels + 4));
  EXPECT_FALSE(w.getCommand(PaltoViewer::CmdLevels + 2).checked);
  EXPECT_TRUE(w.getCommand(PaltoViewer::CmdLevels + 4).checked);
  EXPECT_EQ(w.getCommand(PaltoViewer::CmdLevels + 4).title, "5");
  // The loop relies on the mode commands having consecutive ids from Annotation to Measure Tool.
  for (int id = PaltoViewer::CmdAnnotation; id <= PaltoViewer::CmdMeasureTool; id++) {
    EXPECT_TRUE(w.performCommand(id));
    EXPECT_TRUE(w.getCommand(id).checked);
  }
}

TEST_F(PaltoViewerTest, OpenImageMakesAFileUrlOfTheChosenPath) {
  start(imageConfig());
  // File dialogs take these answers in order, one for each request; once they are used up, a
  // dialog counts as cancelled, as the last line of this test needs.
  fakes.fileAnswers = {"C:\\data\\a.idx", image};
  clearLog();
  EXPECT_TRUE(window()->chooseCommand(PaltoViewer::CmdOpenImage));
  EXPECT_TRUE(KolvaTest::hasLine(viewerLines(), "INFO getDatasetConfig(file:///C:/data/a.idx)"));
  EXPECT_TRUE(window()->chooseCommand(PaltoViewer::CmdOpenImage));
  EXPECT_TRUE(KolvaTest::hasLine(viewerLines(), "INFO Changing the dataset to [file://" + image + "]"));
  EXPECT_EQ(fakes.fileRequests.back(), "open|Choose a file to open...|*.idx");
  EXPECT_FALSE(palto().performCommand(PaltoViewer::CmdOpenImage));  // cancelled
}

TEST_F(PaltoViewerTest, FileCommandsKeepTheChosenNames) {
  start(imageConfig());
  PaltoViewer& w = palto();
  w.performCommand(PaltoViewer::CmdGridEdit);
  fakes.fileAnswers = {file("g.txt")};
  EXPECT_TRUE(w.performCommand(PaltoViewer::CmdSaveGrid));
  EXPECT_EQ(w.gridFile, file("g.txt"));
  // An untouched grid is one cell over the bounds of the 512 x 256 data set. Cells without a value
  // are not written, so the file ends after the size line.
  EXPECT_EQ(KolvaTest::readFile(file("g.txt")), "0 511 0 255\n1 1\n");
  // The single answer was used by the save above. Cancelling does not keep the old name: it
  // empties gridFile.
  EXPECT_FALSE(w.performCommand(PaltoViewer::CmdSaveGrid));  // cancelled: the name is gone
  EXPECT_EQ(w.gridFile, "");

  // One line with one point is put in by hand, so that the file has something to bring back.
  w.lines.resize(1);
  w.lines[0].points = {KolvaCpp::Point3d(1, 2, 0)};
  fakes.fileAnswers = {file("a.xml")};
  EXPECT_TRUE(w.performCommand(PaltoViewer::CmdSaveAnnotation));
  EXPECT_EQ(fakes.fileRequests.back(), "save|Save Annotation|*.txt");
  fakes.fileAnswers = {file("a.xml")};
  EXPECT_TRUE(w.performCommand(PaltoViewer::CmdOpenAnnotation));
  EXPECT_EQ(fakes.fileRequests.back(), "open|Choose a annotation to open...|*.xml");
  // Opening adds to the lines already there: the one made by hand plus the one read from the file.
  EXPECT_EQ(w.lines.size(), 2u);
  // The mode was Grid Edit until now; opening an annotation switches it, and the side widgets
  // follow.
  EXPECT_EQ(w.mode, PaltoViewer::ModeAnnotation);
  // The three line widgets show, not the colour button.
  EXPECT_TRUE(w.thicknessSlider->isVisible());
  EXPECT_TRUE(w.thicknessLabel->isVisible());
  EXPECT_FALSE(w.colorButton->isVisible());
  fakes.fileAnswers = {file("missing.xml")};
  EXPECT_FALSE(w.performCommand(PaltoViewer::CmdOpenAnnotation));
}

TEST_F(PaltoViewerTest, OpenGridRefusesAModifiedOrLockedGrid) {
  start(imageConfig());
  PaltoViewer& w = palto();
  ASSERT_TRUE(KolvaTest::writeFile(file("g.txt"), "0 9 0 9\n3 3\n"));
  w.performCommand(PaltoViewer::CmdGridEdit);
  const std::string refusal =
      "INFO Attempting to overwrite a modified grid.  Preventing this to avoid losing data";
  // State 0 sets the modified flag alone and state 1 the locked flag alone, so each is shown to be
  // enough for a refusal. The column count of 1 proves that the 3 x 3 file was not read.
  for (int state = 0; state < 2; state++) {
    w.grid.gridModified = state == 0;
    w.grid.gridLocked = state == 1;
    clearLog();
    fakes.fileAnswers = {file("g.txt")};
    EXPECT_FALSE(w.performCommand(PaltoViewer::CmdOpenGrid));
    EXPECT_EQ(paltoLines(), std::vector<std::string>{refusal});
    EXPECT_EQ(w.grid.gridColumns, 1u);
  }
  w.grid.gridModified = w.grid.gridLocked = false;
  fakes.fileAnswers = {file("g.txt")};
  EXPECT_TRUE(w.performCommand(PaltoViewer::CmdOpenGrid));
  EXPECT_EQ(w.grid.gridColumns, 3u);
  EXPECT_EQ(w.gridFile, file("g.txt"));
  // l refuses a modified grid only.
  w.grid.gridModified = true;
  clearLog();
  // The key counts as handled even though the load is refused; the refusal shows in the log, not
  // in the result.
  EXPECT_TRUE(key('l'));
  EXPECT_EQ(paltoLines(), std::vector<std::string>{refusal});
  w.grid.gridModified = false;
  w.grid.gridLocked = true;
  // The file gets another size than the grid in memory, so the 2 columns below can come from a
  // fresh load alone, although the grid is locked.
  ASSERT_TRUE(KolvaTest::writeFile(file("g.txt"), "0 9 0 9\n2 2\n"));
  EXPECT_TRUE(key('l'));
  EXPECT_EQ(w.grid.gridColumns, 2u);
}

TEST_F(PaltoViewerTest, SaveKeysUseTheDefaultNamesInTheWorkingFolder) {
  start(imageConfig());
  PaltoViewer& w = palto();
  // The default names are relative, so the working folder has to be the temporary one before the
  // first s, or the files would land wherever the tests were started.
  KolvaTest::WorkingFolder here(files.path());
  EXPECT_TRUE(key('a'));
  // In annotation mode the tap gives s something to save.
  tap(100, 100);
  EXPECT_TRUE(key('s'));
  EXPECT_EQ(w.annotationFile, "lines.txt");
  // The declaration line takes 23 characters and the root tag 13, each with its line break: 36 in
  // all. What follows depends on the tap and is not compared.
  EXPECT_EQ(KolvaTest::readFile(file("lines.txt")).substr(0, 36), "<?xml version=\"1.0\" ?>\n<annotation>\n");
  EXPECT_TRUE(key('g'));
  EXPECT_TRUE(key('s'));
  EXPECT_EQ(w.gridFile, "grid.txt");
  EXPECT_TRUE(KolvaTest::fileExists(file("grid.txt")));
}

}  // namespace
