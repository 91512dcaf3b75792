#include <QHeaderView>
#include <QStyledItemDelegate>
#include <QtTest>

#include "display/DisplayMode.h"
#include "gui/CMainListView.h"
#include "gui/ListModel.h"

namespace tw {

// The list's fixed columns in the font the view really draws with: the widest text of each
// (an address with a five-digit port, the longest IPv6 address, a full error-log time) is shown
// whole, not cut.
class ListColumnsTest : public QObject {
  Q_OBJECT

 private slots:
  void EveryFixedColumnShowsItsWidestTextWhole() {
    const struct {
      DisplayMode mode;
      std::vector<std::string> widest;  // the widest line of the mode
    } modes[] = {
        {DisplayMode::Session,
         {"", "23:59:59", "4294967295", "4294967295", "255.255.255.255:65535",
          "255.255.255.255:65535", "OTHER", "Query www.example.com"}},
        {DisplayMode::Packet,
         {"999999", "23:59:59", "Outgoing", "Blocked", "255.255.255.255:65535",
          "255.255.255.255:65535", "OTHER", "1514 bytes"}},
        {DisplayMode::ErrorMessage, {"2026-12-31-23-59-59", "Can't open the filter driver!"}},
        // IPv6 lines widen their address columns as they come.
        {DisplayMode::Session,
         {"", "23:59:59", "4294967295", "4294967295",
          "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535", "[::ffff:255.255.255.255]:65535",
          "OTHER", "Query www.example.com"}},
        {DisplayMode::Packet,
         {"999999", "23:59:59", "Outgoing", "Blocked", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
          "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535", "OTHER", "1514 bytes"}},
    };
    for (const int points : {9, 12, 18}) {
      for (const auto& m : modes) {
        ListModel model;
        CMainListView view(&model);
        QFont font = view.font();
        font.setPointSize(points);
        view.setFont(font);
        view.resize(1000, 300);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        model.SetColumns(ModeColumns(m.mode, view.viewport()->width()));
        std::vector<int> before;
        for (int c = 0; c < model.columnCount(); ++c) before.push_back(view.columnWidth(c));
        model.InsertRow(0, m.widest, 1);
        // Lines of IPv4 addresses leave every width as it was.
        if (m.widest.size() > 4 && m.widest[4].starts_with("255.")) {
          for (int c = 0; c < model.columnCount(); ++c) QCOMPARE(view.columnWidth(c), before[c]);
        }

        const int count = static_cast<int>(m.widest.size());
        int fixed = 0;
        for (int c = 0; c + 1 < count; ++c) {
          QStyleOptionViewItem option;
          option.initFrom(&view);
          option.font = view.font();
          option.fontMetrics = QFontMetrics(view.font());
          option.widget = &view;
          const int needed = view.itemDelegate()->sizeHint(option, model.index(0, c)).width();
          QVERIFY2(needed <= view.columnWidth(c),
                   qPrintable(QStringLiteral("%1 pt, mode %2, column %3 (%4): needs %5, has %6")
                                  .arg(points)
                                  .arg(int(m.mode))
                                  .arg(c)
                                  .arg(QString::fromStdString(m.widest[std::size_t(c)]))
                                  .arg(needed)
                                  .arg(view.columnWidth(c))));
          // Never narrower than the width the mode gives it.
          QVERIFY(view.columnWidth(c) >= model.Columns()[std::size_t(c)].width);
          fixed += view.columnWidth(c);
        }
        // The last column takes the rest while there is a rest.
        if (fixed < view.viewport()->width())
          QCOMPARE(fixed + view.columnWidth(count - 1), view.viewport()->width());
      }
    }
  }
};

}  // namespace tw

QTEST_MAIN(tw::ListColumnsTest)
#include "ListColumnsTest.moc"
