#include <QAbstractItemModelTester>
#include <QApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTextDocument>
#include <QWheelEvent>
#include <QtTest>

#include "gui/CMainListView.h"
#include "gui/ListModel.h"

namespace tw {
namespace {

std::vector<std::string> Column(const ListControl& list, int column) {
  std::vector<std::string> texts;
  for (int row = 0; row < list.RowCount(); ++row) texts.push_back(list.Text(row, column));
  return texts;
}

const std::vector<ListColumn> kSessionColumns = {
    {"Warning", 40},           {"Occurrence time", 60},   {"Outgoing quantity", 60},
    {"Incoming quantity", 60}, {"Local IP Address", 130}, {"Remote IP Address", 130},
    {"Protocol", 40},          {"Information", 480}};

}  // namespace

class ListModelTest : public QObject {
  Q_OBJECT

 private slots:
  void RowsGoWhereTheEngineSaysAndTheModelStaysConsistent() {
    ListModel model;
    // Fails the test on any inconsistency between the model's signals and its contents.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    ListControl& list = model;
    list.SetColumns({{"No.", 40}, {"Time", 60}});
    list.InsertRow(0, {"1", "first"}, 0);
    list.InsertRow(list.RowCount(), {"2", "appended"}, 0);
    list.InsertRow(0, {"3", "on top"}, 0);
    list.InsertRow(1, {"4"}, 0);  // missing texts are empty
    QCOMPARE(Column(list, 0), (std::vector<std::string>{"3", "4", "1", "2"}));
    QCOMPARE(Column(list, 1), (std::vector<std::string>{"on top", "", "first", "appended"}));

    list.DeleteRow(2);
    QCOMPARE(Column(list, 0), (std::vector<std::string>{"3", "4", "2"}));
    list.SetText(1, 1, "rewritten");
    list.SetText(0, 5, "beyond the texts");  // a column the row had no text for yet
    QCOMPARE(list.Text(1, 1), std::string("rewritten"));
    QCOMPARE(list.Text(0, 5), std::string("beyond the texts"));
    QCOMPARE(model.data(model.index(1, 1), Qt::DisplayRole).toString(), QString("rewritten"));

    // Rows and columns that do not exist are read as empty and ignored when written.
    QCOMPARE(list.Text(7, 0), std::string());
    QCOMPARE(list.Text(0, -1), std::string());
    list.DeleteRow(3);
    list.DeleteRow(-1);
    list.SetText(9, 0, "x");
    QCOMPARE(list.RowCount(), 3);

    list.DeleteAllRows();
    QCOMPARE(list.RowCount(), 0);
    QCOMPARE(model.rowCount(), 0);
  }

  void TextsAreSingleByteTextShownAsIs() {
    ListModel model;
    model.SetColumns({{"Information", 100}});
    const std::string bytes = "caf\xe9 \x01";
    model.InsertRow(0, {bytes}, 0);
    QCOMPARE(model.Text(0, 0), bytes);  // the engine reads back exactly what it wrote
    QCOMPARE(model.data(model.index(0, 0), Qt::DisplayRole).toString(),
             QString::fromLatin1("caf\xe9 \x01"));
  }

  // A whois line's text keeps the line end it arrived with: the engine reads it back as
  // written, the list draws it on one line of the usual height.
  void LineEndsAreDrawnAsSpacesOnOneLine() {
    const struct {
      const char* text;
      const char* shown;
    } cases[] = {
        {"Whois example.org\r\n", "Whois example.org  "},
        {"a\rb", "a b"},
        {"a\nb\n", "a b "},
        {"\r\n\r\n", "    "},
        {"no line end", "no line end"},
    };
    ListModel plain;
    plain.SetColumns({{"No.", 40}, {"Information", 300}});
    plain.InsertRow(0, {"1", "one line"}, 0);
    CMainListView plainView(&plain);
    plainView.show();
    QVERIFY(QTest::qWaitForWindowExposed(&plainView));
    const int lineHeight = plainView.visualRect(plain.index(0, 1)).height();
    for (const auto& c : cases) {
      ListModel model;
      model.SetColumns({{"No.", 40}, {"Information", 300}});
      model.InsertRow(0, {"1", c.text}, 0);
      CMainListView view(&model);
      view.show();
      QVERIFY(QTest::qWaitForWindowExposed(&view));
      QCOMPARE(model.Text(0, 1), std::string(c.text));
      QCOMPARE(model.data(model.index(0, 1), Qt::DisplayRole).toString(),
               QString::fromLatin1(c.shown));
      QCOMPARE(view.visualRect(model.index(0, 1)).height(), lineHeight);
    }
  }

  void ToolTipsShowTheTextEvenWhenItLooksLikeHtml() {
    ListModel model;
    model.SetColumns({{"Information", 100}});
    for (const std::string text :
         {"Access <img src=\"/etc/x.png\"><b>bank</b>", "Query a&amp;b", "Access example.org"}) {
      model.InsertRow(0, {text}, 0);
      // What a tool tip draws: rich text when it looks like it, else plain.
      const QString tip = model.data(model.index(0, 0), Qt::ToolTipRole).toString();
      QTextDocument drawn;
      if (Qt::mightBeRichText(tip))
        drawn.setHtml(tip);
      else
        drawn.setPlainText(tip);
      QCOMPARE(drawn.toPlainText(), QString::fromStdString(text));
    }
  }

  void StateImagesAreShownOnlyForSessionLines() {
    ListModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.SetColumns(kSessionColumns);
    model.InsertRow(0, {"", "10:00:00"}, 3);
    model.InsertRow(1, {"", "10:00:01"}, 3);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);

    const QModelIndex disc = model.index(0, 0);
    QVERIFY(model.data(disc, Qt::DecorationRole).isNull());  // not shown yet
    model.SetStateImagesShown(true);
    QCOMPARE(changed.count(), 1);
    QVERIFY(!model.data(disc, Qt::DecorationRole).value<QIcon>().isNull());
    QVERIFY(model.data(model.index(0, 1), Qt::DecorationRole).isNull());  // column 0 only

    model.SetStateImage(1, 2);
    QCOMPARE(model.StateImage(1), 2);
    QCOMPARE(model.StateImage(0), 3);
    QCOMPARE(model.data(model.index(1, 0), ListModel::kStateImageRole).toInt(), 2);
    // Each state image is its own picture: red is not green.
    const QImage red =
        model.data(model.index(1, 0), Qt::DecorationRole).value<QIcon>().pixmap(16).toImage();
    const QImage green = model.data(disc, Qt::DecorationRole).value<QIcon>().pixmap(16).toImage();
    QVERIFY(!red.isNull());
    QVERIFY(red != green);
    const QColor centre = red.pixelColor(8, 9);
    QVERIFY2(centre.red() > 150 && centre.green() < 110, qPrintable(centre.name()));

    model.SetStateImage(1, 0);  // none
    QVERIFY(model.data(model.index(1, 0), Qt::DecorationRole).isNull());
    model.SetStateImage(1, 99);  // no such picture
    QVERIFY(model.data(model.index(1, 0), Qt::DecorationRole).isNull());
    model.SetStateImagesShown(false);
    QVERIFY(model.data(disc, Qt::DecorationRole).isNull());
  }

  // The disc's colour is the line's state: the selection must not tint it.
  void AStateDiscIsDrawnInItsOwnColourOnASelectedLine() {
    ListModel model;
    CMainListView view(&model);
    view.resize(600, 300);
    model.SetColumns(kSessionColumns);
    model.SetStateImagesShown(true);
    const int states[] = {2, 3, 7};  // red, green, grey
    for (int state : states) {
      // A selected line above a line that is not.
      const int row = model.RowCount();
      model.InsertRow(row, {"", "10:00:00"}, state);
      model.InsertRow(row + 1, {"", "10:00:00"}, state);
      model.SelectionModel()->select(model.index(row, 0),
                                     QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    // The list's focus frame has a light fill of its own over the current line: kept away.
    view.setFocusPolicy(Qt::NoFocus);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    const QImage shot = view.viewport()->grab().toImage();
    for (int i = 0; i < 3; ++i) {
      const QRect selectedCell = view.visualRect(model.index(2 * i, 0));
      const QRect plainCell = view.visualRect(model.index(2 * i + 1, 0));
      // The disc on the plain line: the pixels that differ from its background.
      const QColor background = shot.pixelColor(plainCell.right() - 1, plainCell.center().y());
      QRect disc;
      for (int y = plainCell.top(); y <= plainCell.bottom(); ++y) {
        for (int x = plainCell.left(); x <= plainCell.right(); ++x) {
          if (shot.pixelColor(x, y) != background) disc |= QRect(x, y, 1, 1);
        }
      }
      QVERIFY2(disc.width() >= 12 && disc.width() <= 16, qPrintable(QString::number(states[i])));
      // The selected line is drawn as selected ...
      QVERIFY(shot.pixelColor(selectedCell.right() - 1, selectedCell.center().y()) != background);
      // ... and the middle of its disc as on the plain line.
      const QPoint offset = selectedCell.topLeft() - plainCell.topLeft();
      for (int dy = -2; dy <= 2; ++dy) {
        for (int dx = -2; dx <= 2; ++dx) {
          const QPoint p = disc.center() + QPoint(dx, dy);
          QCOMPARE(shot.pixelColor(p + offset).name(), shot.pixelColor(p).name());
        }
      }
    }
  }

  void SelectionIsReadInListOrder() {
    ListModel model;
    model.SetColumns({{"a", 10}, {"b", 10}});
    for (int i = 0; i < 6; ++i) model.InsertRow(i, {std::to_string(i), "x"}, 0);
    auto* selection = model.SelectionModel();
    QVERIFY(model.SelectedRows().empty());
    const auto rows = QItemSelectionModel::Select | QItemSelectionModel::Rows;
    selection->select(model.index(4, 0), rows);
    selection->select(model.index(1, 0), rows);
    selection->select(model.index(3, 1), QItemSelectionModel::Select);  // one cell of row 3
    QCOMPARE(model.SelectedRows(), (std::vector<int>{1, 3, 4}));
    model.DeleteRow(1);  // the selection follows the rows
    QCOMPARE(model.SelectedRows(), (std::vector<int>{2, 3}));
    model.DeleteAllRows();
    QVERIFY(model.SelectedRows().empty());
  }

  // Batches reach the view as one change each, never as a reset, so the selection and the
  // scroll position the commands act on survive them.
  void BatchesAreOneChangeEachAndTheSelectionFollowsItsRows() {
    ListModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.SetColumns({{"a", 10}, {"b", 10}, {"c", 10}});
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    std::vector<std::vector<std::string>> lines;
    for (int i = 0; i < 10; ++i) lines.push_back({std::to_string(i), "x"});
    model.InsertRows(0, lines, std::vector<int>(10, 3));
    QCOMPARE(inserted.count(), 1);
    QCOMPARE(inserted.at(0).at(1).toInt(), 0);
    QCOMPARE(inserted.at(0).at(2).toInt(), 9);
    QCOMPARE(model.StateImage(9), 3);

    model.SelectionModel()->select(model.index(6, 0),
                                   QItemSelectionModel::Select | QItemSelectionModel::Rows);
    model.DeleteRows(2, 3);  // rows 2, 3 and 4
    QCOMPARE(removed.count(), 1);
    QCOMPARE(Column(model, 0), (std::vector<std::string>{"0", "1", "5", "6", "7", "8", "9"}));
    QCOMPARE(model.SelectedRows(), (std::vector<int>{3}));
    model.DeleteRows(5, 10);  // cut at the end
    QCOMPARE(Column(model, 0), (std::vector<std::string>{"0", "1", "5", "6", "7"}));
    model.InsertRows(model.RowCount(), {{"10"}, {"11"}}, {});
    QCOMPARE(model.SelectedRows(), (std::vector<int>{3}));

    model.BeginChanges();
    model.SetText(1, 1, "y");
    model.SetText(3, 2, "z");
    model.SetStateImage(2, 7);
    QCOMPARE(changed.count(), 0);
    model.EndChanges();
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0).at(0).value<QModelIndex>(), model.index(1, 0));
    QCOMPARE(changed.at(0).at(1).value<QModelIndex>(), model.index(3, 2));
    // A row that goes within a batch first announces the cells changed before it.
    model.BeginChanges();
    model.SetText(4, 1, "w");
    model.DeleteRows(0, 1);
    model.EndChanges();
    QCOMPARE(changed.count(), 2);
    QCOMPARE(changed.at(1).at(0).value<QModelIndex>(), model.index(4, 1));
    QCOMPARE(model.Text(3, 1), "w");
    QCOMPARE(reset.count(), 0);
  }

  void TheViewSelectsWholeRowsAndTheLastColumnFillsTheWidth() {
    ListModel model;
    CMainListView view(&model);
    view.resize(1000, 300);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    model.SetColumns(kSessionColumns);
    model.InsertRow(0, {"", "10:00:00", "0", "0", "010.000.000.001:  80"}, 3);
    model.InsertRow(1, {"", "10:00:01"}, 3);
    model.InsertRow(2, {"", "10:00:02"}, 3);

    QHeaderView* header = view.header();
    QCOMPARE(header->count(), 8);
    int fixed = 0;
    for (int i = 0; i < 7; ++i) {
      const ListColumn& wanted = kSessionColumns[static_cast<std::size_t>(i)];
      const int titleWidth =
          header->fontMetrics().horizontalAdvance(QString::fromStdString(wanted.title));
      QCOMPARE(header->sectionSize(i), view.ColumnWidth(i));
      QVERIFY(header->sectionSize(i) >= wanted.width);
      QVERIFY2(header->sectionSize(i) > titleWidth, wanted.title.c_str());  // no title cut
      fixed += header->sectionSize(i);
    }
    // "Local IP Address" grows past its 130 pixels: an address with its port does not fit in
    // them in this font (ListColumnsTest checks that every widest text fits).
    QVERIFY(header->sectionSize(4) > 130);
    QCOMPARE(header->sectionSize(7), view.viewport()->width() - fixed);
    view.resize(1200, 300);
    QTRY_COMPARE(header->sectionSize(7), view.viewport()->width() - fixed);
    for (int i = 0; i < 7; ++i) QCOMPARE(header->sectionSize(i), view.ColumnWidth(i));

    // A click on one cell selects its whole line; Ctrl adds a line; a click reports its row.
    QSignalSpy clicked(&view, &CMainListView::lineClicked);
    const QRect cell = view.visualRect(model.index(2, 4));
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, cell.center());
    QCOMPARE(model.SelectedRows(), std::vector<int>{2});
    QCOMPARE(view.selectionModel()->selectedIndexes().size(), 8);
    QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::ControlModifier,
                      view.visualRect(model.index(0, 1)).center());
    QCOMPARE(model.SelectedRows(), (std::vector<int>{0, 2}));
    QCOMPARE(clicked.count(), 2);
    QCOMPARE(clicked.at(0).at(0).toInt(), 2);

    // Moving with the keyboard selects but is no click.
    QTest::keyClick(view.viewport(), Qt::Key_Down);
    QCOMPARE(clicked.count(), 2);
  }

  void HoldingTheScrollBarSetsScrolling() {
    ListModel model;
    CMainListView view(&model);
    view.resize(400, 120);
    model.SetColumns({{"a", 100}});
    for (int i = 0; i < 200; ++i) model.InsertRow(i, {std::to_string(i)}, 0);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QCOMPARE(view.Scrolling().load(), 0u);
    emit view.verticalScrollBar()->sliderPressed();
    QCOMPARE(view.Scrolling().load(), 1u);
    emit view.verticalScrollBar()->sliderReleased();
    QCOMPARE(view.Scrolling().load(), 0u);
  }

  // Every way of scrolling pauses the list until that scroll ends: a button held on the bar
  // (an arrow, the trough) until it is let go, the wheel until it has been still a while.
  void EveryScrollActionPausesTheListUntilItEnds() {
    enum class How { ArrowHeld, TroughHeld, ThumbHeld, Wheel, WheelOnBar };
    const struct {
      How how;
      const char* name;
    } cases[] = {{How::ArrowHeld, "arrow"},
                 {How::TroughHeld, "trough"},
                 {How::ThumbHeld, "thumb"},
                 {How::Wheel, "wheel"},
                 {How::WheelOnBar, "wheel on the bar"}};
    for (const auto& c : cases) {
      ListModel model;
      CMainListView view(&model);
      view.resize(400, 200);
      model.SetColumns({{"a", 100}});
      for (int i = 0; i < 400; ++i) model.InsertRow(i, {std::to_string(i)}, 0);
      view.show();
      QVERIFY(QTest::qWaitForWindowExposed(&view));
      QScrollBar* bar = view.verticalScrollBar();
      QVERIFY(bar->isVisible());
      bar->setValue(bar->maximum() / 2);
      QCOMPARE(view.Scrolling().load(), 0u);
      const int before = bar->value();
      if (c.how == How::Wheel || c.how == How::WheelOnBar) {
        QWidget* target = c.how == How::Wheel ? view.viewport() : static_cast<QWidget*>(bar);
        const QPointF at(target->width() / 2.0, target->height() / 2.0);
        QElapsedTimer since;
        since.start();
        QWheelEvent wheel(at, target->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(target, &wheel);
        QVERIFY2(bar->value() != before, c.name);
        QVERIFY2(view.Scrolling().load() == 1u, c.name);
        QTest::qWait(CMainListView::kScrollQuietMs / 3);
        // Still within the quiet time (a loaded machine may have slept past it: then no check).
        const auto flag = view.Scrolling().load();
        if (since.elapsed() < CMainListView::kScrollQuietMs) QVERIFY2(flag == 1u, c.name);
        QTRY_VERIFY2(view.Scrolling().load() == 0u, c.name);
        continue;
      }
      const QPoint at = c.how == How::ArrowHeld    ? QPoint(bar->width() / 2, bar->height() - 3)
                        : c.how == How::TroughHeld ? QPoint(bar->width() / 2, bar->height() / 4)
                                                   : QPoint(-1, -1);
      QPoint press = at;
      if (c.how == How::ThumbHeld) {
        // The thumb sits where the value says: find it by pressing down the bar.
        for (int y = 0; y < bar->height() && !bar->isSliderDown(); y += 2) {
          QTest::mousePress(bar, Qt::LeftButton, {}, QPoint(bar->width() / 2, y));
          if (bar->isSliderDown()) {
            press = QPoint(bar->width() / 2, y);
          } else {
            QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(bar->width() / 2, y));
            bar->setValue(before);
          }
        }
        QVERIFY(bar->isSliderDown());
      } else {
        QTest::mousePress(bar, Qt::LeftButton, {}, press);
      }
      QVERIFY2(view.Scrolling().load() == 1u, c.name);
      // Held past the quiet time, the scroll still lasts.
      QTest::qWait(CMainListView::kScrollQuietMs * 2);
      QVERIFY2(view.Scrolling().load() == 1u, c.name);
      QTest::mouseRelease(bar, Qt::LeftButton, {}, press);
      QVERIFY2(view.Scrolling().load() == 0u, c.name);
    }
  }
};

}  // namespace tw

QTEST_MAIN(tw::ListModelTest)
#include "ListModelTest.moc"
