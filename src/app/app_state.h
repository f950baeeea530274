#pragma once

#include <QString>

#include <memory>
#include <string>

class QWidget;
class TfrmMessageNoWait;

// What a message box, the failure box, the beep and the folder browser do is routed through
// one seam, so tests can answer the boxes and read their exact texts without a real modal.
enum class TBoxKind { Info, Error, Warning, Ask, Failure };
enum class TBoxAnswer { Ok, Yes, No };

class TUiSeam {
public:
    virtual ~TUiSeam() = default;
    virtual TBoxAnswer messageBox(TBoxKind kind, const QString& caption, const QString& text) = 0;
    virtual void beep() = 0;
    // Empty result: the user cancelled the browser.
    virtual QString browseForFolder(QWidget* parent, const QString& title) = 0;
};

// The one application-wide state of a run. Texts are UTF-8.
class TApp {
public:
    TApp();
    ~TApp();
    TApp(const TApp&) = delete;
    TApp& operator=(const TApp&) = delete;

    std::string Mode;
    std::string DataDir;
    std::string BackupName;
    std::string Password;

    // The notice window while one is shown.
    TfrmMessageNoWait* NoticeWindow() const { return m_notice.get(); }
    void ShowNotice(const std::string& text);
    void AppendNotice(const std::string& text);
    void HideNotice();

    void InfoBox(const std::string& text);
    void ErrorBox(const std::string& text);
    void WarningBox(const std::string& text);
    bool AskBox(const std::string& text); // true for Yes

    // The toolkit's standard failure box, for failures that escape a handler.
    void FailureBox(const std::string& message);
    void Beep();
    QString BrowseForFolder(QWidget* parent, const QString& title);

    // Ends the run: the message loop and every blocking wait inside it give up.
    void Terminate();
    bool Terminating() const;

    // Replaces the real boxes (tests). Passing nullptr restores the real ones.
    void setUiSeam(std::unique_ptr<TUiSeam> seam);
    TUiSeam& uiSeam();

    static constexpr const char* Caption = "Vaultry 1.0";

private:
    std::unique_ptr<TfrmMessageNoWait> m_notice;
    std::unique_ptr<TUiSeam> m_seam;
};

// The run's state; created on first use when start-up has not created it yet.
TApp& App();
