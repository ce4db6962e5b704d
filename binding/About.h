// The About box of both programs: title line, maker, the version of the loaded core library.
#pragma once

#include <QDialog>

#include <memory>

class Ui_About;

class About : public QDialog {
    Q_OBJECT

public:
    explicit About(QWidget* parent);
    ~About() override;

private:
    std::unique_ptr<Ui_About> ui;
};
