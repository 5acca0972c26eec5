// The New NAD cell editor in a table, driven by keys and clicks: what an edit stores (through the
// table's value rule), that Esc stores nothing, that Up and Down leave the edit alone, that a click
// elsewhere commits, and that the edit ends only after the key handler (by the posted message).
#include "uAppCommon.h"
#include "NewNADDelegate.h"

#include <QApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QStandardItemModel>
#include <QTreeView>
#include <QtTest>

namespace {

// Every row gets this many items, and the model is built with this many columns.
constexpr int Columns = 11;
// This is the only column whose items are editable and the only one the delegate is installed on
// by the rig.
constexpr int NewNADColumn = 7;

// Stands in for the main window: notes every message and ends the edit as its handler does.
class TMessageTaker : public QWidget {
public:
    // Holds the type of each edit message received, in arrival order; tests compare it against an
    // exact list, so init clears it before every test.
    QList<QEvent::Type> Messages;
    // Runs parallel to Messages and holds the tree carried by each message.
    QList<QTreeView*> Trees;

protected:
    // Any other event type falls through to QWidget::event; the two edit message types are
    // recorded and consumed by returning true.
    bool event(QEvent* Event) override
    {
        if (Event->type() != EndEditNodeEvent && Event->type() != UpDownEditEvent)
            return QWidget::event(Event);
        // The cast relies on both accepted event types arriving as TEditNodeEvent.
        auto* message = static_cast<TEditNodeEvent*>(Event);
        Messages << Event->type();
        Trees << message->Tree();
        // Only an end message that carries a delegate closes the edit; up/down messages are only
        // recorded, which is how upAndDownDoNothing can see the editor still open after them.
        if (Event->type() == EndEditNodeEvent && message->Delegate()) {
            message->Delegate()->EndActiveEdit();
            // Focus goes back to the tree once the editor is closed.
            message->Tree()->setFocus();
        }
        return true;
    }
};

// A table whose rows hold a module NAD and a new NAD in column 7.
class TEditorRig {
public:
    // The model starts with zero rows, and AddRow appends each row.
    QStandardItemModel Model{0, Columns};
    QTreeView Tree;
    // The delegate is created in the constructor and set on column 7 only;
    // onlyTheNewNADColumnIsEdited installs it on a second column.
    TNewNADDelegate* Delegate;

    TEditorRig()
    {
        // These give two rows, with module NADs 5 and 9 and both new NADs 0.
        AddRow(5, 0);
        AddRow(9, 0);
        Tree.setModel(&Model);
        Delegate = new TNewNADDelegate(&Tree);
        Tree.setItemDelegateForColumn(NewNADColumn, Delegate);
        // With no edit triggers, clicks and keys never open an editor; Open starts each edit
        // explicitly through edit().
        Tree.setEditTriggers(QAbstractItemView::NoEditTriggers);
        // Without stretching, the last section keeps its size, so column geometry depends only on
        // resizeSection.
        Tree.header()->setStretchLastSection(false);
        Tree.resize(900, 200);
        Tree.show();
    }

    // Every cell's text is the module NAD, so column 2 of row 0 reads "5"; only column 7 is
    // editable.
    void AddRow(int NAD, int NewNAD)
    {
        QList<QStandardItem*> row;
        for (int c = 0; c < Columns; ++c) {
            auto* item = new QStandardItem(QString::number(NAD));
            item->setEditable(c == NewNADColumn);
            row << item;
        }
        // For a QStandardItem the edit and display roles share one value, so this replaces the
        // module NAD text in column 7 with the new NAD.
        row[NewNADColumn]->setData(NewNAD, Qt::EditRole);
        // The module NAD is kept under its own role; typing it back ("5" in row 0) makes the
        // delegate store 0.
        row[NewNADColumn]->setData(NAD, ModuleNADRole);
        Model.appendRow(row);
    }

    QModelIndex Cell(int Row) const { return Model.index(Row, NewNADColumn); }
    int NewNAD(int Row) const { return Cell(Row).data(Qt::EditRole).toInt(); }
    void SetNewNAD(int Row, int Value) { Model.setData(Cell(Row), Value, Qt::EditRole); }

    // The returned line edit is null when the delegate made no editor.
    QLineEdit* Open(int Row)
    {
        Tree.setCurrentIndex(Cell(Row));
        Tree.edit(Cell(Row));
        return Delegate->EditControl();
    }

    // The old text is cleared with select-all and Backspace, and the new text is typed key by key,
    // so all of it passes through the editor's key handling.
    static void Replace(QLineEdit* Edit, const QString& Text)
    {
        Edit->selectAll();
        QTest::keyClick(Edit, Qt::Key_Backspace);
        QTest::keyClicks(Edit, Text);
    }
};

} // namespace

class TestAppEditor : public QObject {
    Q_OBJECT
    TMessageTaker fMain;

private slots:
    // init runs before each test: it empties the records and registers the taker as main form
    // again, undoing the null set by withoutMainWindowTheEditStillEnds.
    void init()
    {
        fMain.Messages.clear();
        fMain.Trees.clear();
        SetMainForm(&fMain);
    }

    // Each row gives the stored value, the typed text and the expected result. From 77, "2097151"
    // is stored, but "2097152", "0", "-3", "12a" and "42 " leave 77. Empty or blank text stores 0,
    // and leading blanks are accepted ("  42" stores 42).
    void enterStoresByTheRule_data()
    {
        QTest::addColumn<int>("before");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("stored");
        QTest::newRow("a new NAD") << 0 << "123" << 123;
        QTest::newRow("the module's own NAD") << 77 << "5" << 0;
        QTest::newRow("highest") << 77 << "2097151" << 2097151;
        QTest::newRow("beyond the highest") << 77 << "2097152" << 77;
        QTest::newRow("zero") << 77 << "0" << 77;
        QTest::newRow("negative") << 77 << "-3" << 77;
        QTest::newRow("empty clears") << 77 << "" << 0;
        QTest::newRow("blanks clear") << 77 << "   " << 0;
        QTest::newRow("not a number") << 77 << "12a" << 77;
        QTest::newRow("blanks before") << 77 << "  42" << 42;
        QTest::newRow("blank after") << 77 << "42 " << 77;
    }
    void enterStoresByTheRule()
    {
        QFETCH(int, before);
        QFETCH(QString, typed);
        QFETCH(int, stored);
        TEditorRig rig;
        rig.SetNewNAD(0, before);
        QLineEdit* edit = rig.Open(0);
        QVERIFY(edit);
        // A stored 0 shows as an empty editor, and any other value shows as its number.
        QCOMPARE(edit->text(), before == 0 ? QString() : QString::number(before));
        TEditorRig::Replace(edit, typed);
        QTest::keyClick(edit, Qt::Key_Return);
        // The message is posted: nothing is stored before the key handler has returned.
        QCOMPARE(rig.NewNAD(0), before);
        // Right after Return the editor still exists; it is gone only after the posted end message
        // has been handled.
        QVERIFY(rig.Delegate->EditControl());
        QTRY_VERIFY(!rig.Delegate->EditControl());
        QCOMPARE(rig.NewNAD(0), stored);
        // Exactly one end message arrives, and it carries this rig's tree.
        QCOMPARE(fMain.Messages, QList<QEvent::Type>{EndEditNodeEvent});
        QCOMPARE(fMain.Trees, QList<QTreeView*>{&rig.Tree});
    }

    void escKeepsThePreviousValue()
    {
        TEditorRig rig;
        rig.SetNewNAD(1, 300);
        QLineEdit* edit = rig.Open(1);
        TEditorRig::Replace(edit, "123");
        QTest::keyClick(edit, Qt::Key_Escape);
        QTRY_VERIFY(!rig.Delegate->EditControl());
        QCOMPARE(rig.NewNAD(1), 300);
        QCOMPARE(fMain.Messages, QList<QEvent::Type>{EndEditNodeEvent});
    }

    // Up, Down and Ctrl+Down each post one up/down message (three in all), while the editor, its
    // text, the current cell and the stored value stay as they were.
    void upAndDownDoNothing()
    {
        TEditorRig rig;
        rig.SetNewNAD(0, 50);
        QLineEdit* edit = rig.Open(0);
        TEditorRig::Replace(edit, "123");
        QTest::keyClick(edit, Qt::Key_Up);
        QTest::keyClick(edit, Qt::Key_Down);
        QTest::keyClick(edit, Qt::Key_Down, Qt::ControlModifier);
        // This delivers the posted messages before the checks.
        QCoreApplication::processEvents();
        QCOMPARE(rig.Delegate->EditControl(), edit);
        QCOMPARE(edit->text(), QString("123"));
        QCOMPARE(rig.Tree.currentIndex(), rig.Cell(0));
        QCOMPARE(rig.NewNAD(0), 50);
        QCOMPARE(fMain.Messages, QList<QEvent::Type>(3, UpDownEditEvent));
        // The edit goes on as before.
        QTest::keyClick(edit, Qt::Key_Return);
        QTRY_COMPARE(rig.NewNAD(0), 123);
    }

    void clickElsewhereCommits()
    {
        TEditorRig rig;
        // The window must be active for the editor to receive focus and the click to move it away.
        QVERIFY(QTest::qWaitForWindowActive(&rig.Tree));
        QLineEdit* edit = rig.Open(0);
        QTRY_COMPARE(QApplication::focusWidget(), edit);
        TEditorRig::Replace(edit, "321");
        // This is a non-editable cell in the other row.
        const QRect other = rig.Tree.visualRect(rig.Model.index(1, 2));
        QTest::mouseClick(rig.Tree.viewport(), Qt::LeftButton, {}, other.center());
        QTRY_VERIFY(!rig.Delegate->EditControl());
        QCOMPARE(rig.NewNAD(0), 321);
        // No message reaches the main form, so this commit comes from the view's own editor
        // closing.
        QVERIFY(fMain.Messages.isEmpty());
    }

    void tableRepaintDoesNotOverwriteTyping()
    {
        TEditorRig rig;
        rig.SetNewNAD(0, 40);
        QLineEdit* edit = rig.Open(0);
        TEditorRig::Replace(edit, "12");
        // The row changes under the edit (a status or progress refresh of the same cell).
        rig.Model.setData(rig.Cell(0), QStringLiteral("status changed"), Qt::ToolTipRole);
        QCOMPARE(edit->text(), QString("12"));
        QTest::keyClick(edit, Qt::Key_Return);
        QTRY_COMPARE(rig.NewNAD(0), 12);
    }

    // With column 7 at 104 pixels, the editor matches the cell's left, top and bottom edges, its
    // right edge is the last pixel of the section, and GetBounds reports the same rectangle.
    void editorReachesTheEndOfItsColumn()
    {
        TEditorRig rig;
        rig.Tree.header()->resizeSection(NewNADColumn, 104);
        QLineEdit* edit = rig.Open(1);
        const QRect cell = rig.Tree.visualRect(rig.Cell(1));
        const QHeaderView* header = rig.Tree.header();
        QCOMPARE(edit->geometry().left(), cell.left());
        QCOMPARE(edit->geometry().top(), cell.top());
        QCOMPARE(edit->geometry().bottom(), cell.bottom());
        QCOMPARE(edit->geometry().right(),
                 header->sectionViewportPosition(NewNADColumn) + header->sectionSize(NewNADColumn) - 1);
        QCOMPARE(rig.Delegate->GetBounds(), edit->geometry());
    }

    void withoutMainWindowTheEditStillEnds()
    {
        // With no main form there is no end message, yet Enter still stores the value and closes
        // the editor.
        SetMainForm(nullptr);
        TEditorRig rig;
        QLineEdit* edit = rig.Open(0);
        TEditorRig::Replace(edit, "700");
        QTest::keyClick(edit, Qt::Key_Enter);
        QTRY_VERIFY(!rig.Delegate->EditControl());
        QCOMPARE(rig.NewNAD(0), 700);
    }

    // Column 2 is made editable and given the delegate, yet no editor appears and row 0 keeps its
    // module NAD text "5".
    void onlyTheNewNADColumnIsEdited()
    {
        TEditorRig rig;
        rig.Model.item(0, 2)->setEditable(true);
        rig.Tree.setItemDelegateForColumn(2, rig.Delegate);
        rig.Tree.edit(rig.Model.index(0, 2));
        QVERIFY(!rig.Delegate->EditControl());
        QCOMPARE(rig.Model.index(0, 2).data().toString(), QString("5"));
    }
};

QTEST_MAIN(TestAppEditor)
#include "tst_app_editor.moc"
