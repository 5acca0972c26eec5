// A label that shortens a long path in the middle with an ellipsis instead of cutting it off.
#pragma once

#include <QLabel>

class TElidedLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;
    // The text as given (the label shows it shortened to its width).
    void SetFullText(const QString& Text);
    QString FullText() const { return fFull; }

protected:
    void paintEvent(QPaintEvent* Event) override;

private:
    QString fFull;
};
