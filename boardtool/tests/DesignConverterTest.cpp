// The design converter driven as a user would: every language with both check boxes, the byte
// list's line breaks, the name, empty and unreadable designs, copy and save.
#include "About.h"
#include "DesignConverter.h"
#include "ModalDriver.h"

#include <QCheckBox>
#include <QClipboard>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <sstream>

namespace {

// Reads an expected output from the CONVERTER_FIXTURES folder. If the file can't be opened it
// returns a message naming the fixture, so the comparison fails and shows that name instead of
// crashing.
QString fixture(const QString& name)
{
    QFile file(QStringLiteral(CONVERTER_FIXTURES "/") + name);
    if (!file.open(QIODevice::ReadOnly))
        return "missing fixture " + name;
    return QString::fromUtf8(file.readAll());
}

// Fills byte i with i cast to char, so counting(18) holds 0x00 to 0x11. Sizes past 256 wrap back
// to 0x00.
QByteArray counting(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(i);
    return bytes;
}

}  // namespace

class DesignConverterTest : public QObject {
    Q_OBJECT

private:
    // Writes into the per-test-object temporary folder and truncates any earlier file of that
    // name. Tests use this to change a design between copies. The open result is not checked; the
    // path is returned either way.
    QString writeFile(const QString& name, const QByteArray& content)
    {
        const QString path = folder.filePath(name);
        QFile file(path);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(content);
        return path;
    }

    // Looks a widget up by its object name. A missing name stops the whole run through qFatal, so
    // renaming a widget in the form breaks every test at once.
    template <typename T>
    static T* child(DesignConverter& converter, const char* name)
    {
        T* widget = converter.findChild<T*>(name);
        if (widget == nullptr)
            qFatal("no widget %s", name);
        return widget;
    }

    // Chooses the file through the converter's own file dialog; "" cancels it.
    void select(DesignConverter& converter, const QString& path)
    {
        // The dialog's answer is queued before the click because the dialog appears during it.
        // finished() confirms that the queued step ran, and unexpected lists any other modal
        // window that came up.
        ModalDriver driver;
        driver.then("QFileDialog", chooseFile(path));
        child<QPushButton>(converter, "btnLoad")->click();
        QVERIFY(driver.finished());
        QVERIFY2(driver.unexpected.isEmpty(), qPrintable(driver.unexpected.join('\n')));
    }

    // Copies and returns what the clipboard then holds; the boxes shown on the way go to boxes.
    QString copy(DesignConverter& converter, QStringList* boxes = nullptr)
    {
        // Seeds the clipboard with "untouched" so that a copy ending in an error box is detected
        // by the clipboard keeping this text.
        QGuiApplication::clipboard()->setText(QStringLiteral("untouched"));
        ModalDriver driver;
        // A box is expected only when the caller asks for the boxes. Otherwise any box lands in
        // unexpected and only gives a warning; the text comparison is what fails.
        if (boxes != nullptr)
            driver.thenBox();
        child<QPushButton>(converter, "btnCopy")->click();
        if (boxes != nullptr)
            *boxes = driver.boxes;
        if (!driver.unexpected.isEmpty())
            qWarning("unexpected: %s", qPrintable(driver.unexpected.join('\n')));
        return QGuiApplication::clipboard()->text();
    }

    QTemporaryDir folder;

private slots:
    // Checks the form's defaults. The name field stays disabled while the file name is used, and
    // is enabled once that box is unchecked. Clicking Java clears C++ because the radio buttons
    // are exclusive.
    void formAtStart()
    {
        DesignConverter converter(nullptr);
        QCOMPARE(converter.windowTitle(), QStringLiteral("Convert design to source code"));
        QVERIFY(child<QRadioButton>(converter, "rdoCpp")->isChecked());
        QVERIFY(child<QCheckBox>(converter, "btnCompress")->isChecked());
        QVERIFY(child<QCheckBox>(converter, "btnGenerateFunction")->isChecked());
        QVERIFY(child<QCheckBox>(converter, "btnUseFileName")->isChecked());
        QVERIFY(!child<QLineEdit>(converter, "txtName")->isEnabled());
        QCOMPARE(child<QLineEdit>(converter, "txtName")->text(), QStringLiteral("Design"));
        QVERIFY(!child<QPushButton>(converter, "btnCopy")->isEnabled());
        QVERIFY(!child<QPushButton>(converter, "btnSave")->isEnabled());
        child<QRadioButton>(converter, "rdoJava")->click();
        QVERIFY(!child<QRadioButton>(converter, "rdoCpp")->isChecked());
        child<QCheckBox>(converter, "btnUseFileName")->click();
        QVERIFY(child<QLineEdit>(converter, "txtName")->isEnabled());
    }

    // 18 bytes 0x00 .. 0x11 in top.final.bin: reversed, a full line and a short one.
    void languages_data()
    {
        // Gives 5 languages × 2 × 2 = 20 rows. Each tag, such as "cpp-function-compressed", is
        // also the fixture's file name without ".txt".
        QTest::addColumn<QString>("language");
        QTest::addColumn<bool>("generate");
        QTest::addColumn<bool>("compress");
        for (const char* language : {"c", "cpp", "cs", "java", "python"})
            for (bool generate : {true, false})
                for (bool compress : {true, false})
                    QTest::addRow("%s-%s-%s", language, generate ? "function" : "array",
                                  compress ? "compressed" : "plain")
                        << language << generate << compress;
    }

    void languages()
    {
        QFETCH(QString, language);
        QFETCH(bool, generate);
        QFETCH(bool, compress);
        // Maps each data column value to the object name of its radio button.
        const QHash<QString, const char*> buttons{
            {"c", "rdoC"}, {"cpp", "rdoCpp"}, {"cs", "rdoCs"}, {"java", "rdoJava"}, {"python", "rdoPython"}};

        DesignConverter converter(nullptr);
        converter.show();
        // The design name comes from the file name before its first dot, so "top.final.bin" gives
        // "top". The save test's suggested name shows this.
        select(converter, writeFile("top.final.bin", counting(18)));
        child<QRadioButton>(converter, buttons[language])->click();
        child<QCheckBox>(converter, "btnGenerateFunction")->setChecked(generate);
        child<QCheckBox>(converter, "btnCompress")->setChecked(compress);
        // The output is compared with the fixture named after the current row's tag.
        QCOMPARE(copy(converter), fixture(QString::fromLatin1(QTest::currentDataTag()) + ".txt"));
    }

    void javaPackageIsTheMakersDomainReversed()
    {
        const QString link = About(nullptr).findChild<QLabel*>("label_5")->text();
        const QRegularExpressionMatch site = QRegularExpression(QStringLiteral("href=\"https?://(?:www\\.)?([^\"/]+)")).match(link);
        QVERIFY2(site.hasMatch(), qPrintable(link));

        DesignConverter converter(nullptr);
        select(converter, writeFile("top.bin", counting(4)));
        child<QRadioButton>(converter, "rdoJava")->click();
        const QString source = copy(converter);
        // The generated Java imports <package>.qor8api.Device. The package's dot-separated parts
        // in reverse order must equal the host, so com.example matches example.com.
        const QRegularExpressionMatch package = QRegularExpression(QStringLiteral("\nimport (\\S+)\\.qor8api\\.Device;")).match(source);
        QVERIFY2(package.hasMatch(), qPrintable(source));
        QStringList domain = package.captured(1).split('.');
        std::reverse(domain.begin(), domain.end());
        QCOMPARE(domain.join('.'), site.captured(1));
    }

    void lineBreaks_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("indent");
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<QString>("expected");
        // Each line holds at most 16 values separated by ", ". A break keeps the trailing ", " and
        // then starts the next line with the same number of tabs. A prefix, such as a cast, goes
        // before every value. The size 0 row checks lower-case two-digit hex on high bytes.
        const QString line16 = "0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, "
                               "0x0d, 0x0e, 0x0f";
        QTest::newRow("one value") << 1 << 1 << "" << "\t0x00\n";
        QTest::newRow("16 values, one line") << 16 << 1 << "" << "\t" + line16 + "\n";
        QTest::newRow("17 values") << 17 << 1 << "" << "\t" + line16 + ", \n\t0x10\n";
        QTest::newRow("18 values, three tabs") << 18 << 3 << "" << "\t\t\t" + line16 + ", \n\t\t\t0x10, 0x11\n";
        QTest::newRow("prefix") << 17 << 2 << "(byte)"
                                << "\t\t(byte)" + QString(line16).replace(", ", ", (byte)") + ", \n\t\t(byte)0x10\n";
        QTest::newRow("high values") << 0 << 0 << "" << "0xff, 0xa5\n";
    }

    void lineBreaks()
    {
        QFETCH(int, size);
        QFETCH(int, indent);
        QFETCH(QString, prefix);
        QFETCH(QString, expected);
        // A size of 0 selects the two bytes 0xFF 0xA5 rather than an empty array.
        const QByteArray data = size > 0 ? counting(size) : QByteArray("\xFF\xA5");
        std::ostringstream out;
        // writeBytes prints the bytes exactly as given. The bit reversal seen in copied output,
        // where 0x01 prints as 0x80, happens before this step.
        DesignConverter::writeBytes(data, out, indent, prefix.toStdString());
        QCOMPARE(QString::fromStdString(out.str()), expected);
    }

    // With the file name off, the field's text is used verbatim: braces are not placeholders, and
    // "Size" is appended for the length variable. counting(2) is printed reversed as 0x00, 0x80.
    void nameFromTheField()
    {
        DesignConverter converter(nullptr);
        converter.show();
        select(converter, writeFile("top.bin", counting(2)));
        child<QCheckBox>(converter, "btnUseFileName")->setChecked(false);
        child<QCheckBox>(converter, "btnGenerateFunction")->setChecked(false);
        child<QCheckBox>(converter, "btnCompress")->setChecked(false);
        child<QLineEdit>(converter, "txtName")->setText("My{size}");
        QCOMPARE(copy(converter), QStringLiteral("int My{size}Size = 2;\nunsigned char My{size}[] = {\n"
                                                 "\t0x00, 0x80\n};\n"));

        QStringList boxes;
        // An empty name gives an error box, and nothing reaches the clipboard.
        child<QLineEdit>(converter, "txtName")->clear();
        QCOMPARE(copy(converter, &boxes), QStringLiteral("untouched"));
        QCOMPARE(boxes, QStringList{"Error: No name defined !"});
    }

    // A compressed empty design is just its four zero length bytes. A plain empty design is
    // reported as a loading failure, even though DesignFile::load accepts empty files.
    void emptyDesign_data()
    {
        QTest::addColumn<bool>("compress");
        QTest::addColumn<QString>("expected");
        QTest::newRow("compressed") << true
                                    << "int topSize = 4;\nunsigned char top[] = {\n\t0x00, 0x00, 0x00, 0x00\n};\n";
        QTest::newRow("plain") << false << "";
    }

    void emptyDesign()
    {
        QFETCH(bool, compress);
        QFETCH(QString, expected);
        DesignConverter converter(nullptr);
        converter.show();
        select(converter, writeFile("top.bin", {}));
        child<QCheckBox>(converter, "btnGenerateFunction")->setChecked(false);
        child<QCheckBox>(converter, "btnCompress")->setChecked(compress);
        QStringList boxes;
        // Boxes are collected only for the plain row, whose expected text is empty.
        const QString text = copy(converter, expected.isEmpty() ? &boxes : nullptr);
        if (expected.isEmpty()) {
            QCOMPARE(text, QStringLiteral("untouched"));
            QCOMPARE(boxes, QStringList{"Error: Design loading failed !"});
        } else {
            QCOMPARE(text, expected);
        }
    }

    // The file is read at every copy, not when it is selected. Rewriting it changes the next
    // output, here 0x01 printed reversed as 0x80. Deleting it makes the next copy fail with a box.
    void everyCopyReadsTheFileAgain()
    {
        DesignConverter converter(nullptr);
        converter.show();
        const QString path = writeFile("top.bin", counting(18));
        select(converter, path);
        QCOMPARE(copy(converter), fixture("cpp-function-compressed.txt"));

        // The length is given explicitly, so the single byte is taken as data rather than as a C
        // string.
        writeFile("top.bin", QByteArray("\x01", 1));
        child<QRadioButton>(converter, "rdoPython")->click();
        child<QCheckBox>(converter, "btnCompress")->setChecked(false);
        QVERIFY(copy(converter).contains("top = array.array('B', (\n\t0x80\n\t))\n"));

        QFile::remove(path);
        QStringList boxes;
        QCOMPARE(copy(converter, &boxes), QStringLiteral("untouched"));
        QCOMPARE(boxes, QStringList{"Error: Design loading failed !"});
    }

    // Choosing a file and then cancelling a second selection (empty path) disables Copy and Save
    // again, even after the earlier success.
    void cancelledSelectionDisablesCopyAndSave()
    {
        DesignConverter converter(nullptr);
        converter.show();
        select(converter, writeFile("top.bin", counting(2)));
        QVERIFY(child<QPushButton>(converter, "btnCopy")->isEnabled());
        QVERIFY(child<QPushButton>(converter, "btnSave")->isEnabled());
        select(converter, {});
        QVERIFY(!child<QPushButton>(converter, "btnCopy")->isEnabled());
        QVERIFY(!child<QPushButton>(converter, "btnSave")->isEnabled());
    }

    void saveWritesTheTextUnderTheChosenName()
    {
        DesignConverter converter(nullptr);
        converter.show();
        select(converter, writeFile("top.final.bin", counting(18)));
        child<QRadioButton>(converter, "rdoJava")->click();
        child<QCheckBox>(converter, "btnGenerateFunction")->setChecked(false);

        const QString target = folder.filePath("Top.java");
        QStringList filters;
        QString suggested;
        ModalDriver driver;
        // Records the dialog's filters and preselected name before typing the target. The filter
        // follows the chosen language, and the preselected name is the design name.
        driver.then("QFileDialog", [&](QWidget* widget) {
            auto* dialog = static_cast<QFileDialog*>(widget);
            filters = dialog->nameFilters();
            suggested = dialog->selectedFiles().value(0);
            typeIntoFileDialog(dialog, target);
        });
        child<QPushButton>(converter, "btnSave")->click();
        QVERIFY(driver.finished());
        QCOMPARE(filters, QStringList{"Java Files (*.java)"});
        QCOMPARE(QFileInfo(suggested).fileName(), QStringLiteral("top"));
        QFile saved(target);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        // The saved file holds the same text that Copy would give for these settings.
        QCOMPARE(QString::fromUtf8(saved.readAll()), fixture("java-array-compressed.txt"));

        // A cancelled save dialog leaves the file alone.
        child<QRadioButton>(converter, "rdoC")->click();
        // After switching to C, a cancelled dialog writes nothing. An unchanged size means the
        // Java text is still there.
        ModalDriver cancel;
        cancel.then("QFileDialog", chooseFile({}));
        child<QPushButton>(converter, "btnSave")->click();
        QVERIFY(cancel.finished());
        QCOMPARE(QFileInfo(target).size(), qint64(fixture("java-array-compressed.txt").size()));
    }
};

// QTEST_MAIN creates the application object that the widgets, dialogs and clipboard need.
QTEST_MAIN(DesignConverterTest)
#include "DesignConverterTest.moc"
