// Running an operation through the session, with no controller on the wire: the busy guard, the
// claim of the controller a named operation talks to, and a failure shown as an error. An
// operation here is a class of the test's own, as a new one in operations/ would be.
#include "Fixtures.h"
#include "TestSupport.h"
#include "session/RunContext.h"
#include "session/WorkflowSession.h"

#include <functional>
#include <stdexcept>

namespace {

using namespace testsupport;

class TProbe : public IOperation {
public:
    const char* name = "the probe";
    std::function<TRunResult(TRunContext&)> body;
    int runs = 0;

    const char* Name() const override { return name; }
    TRunResult Run(TRunContext& C) override
    {
        ++runs;
        return body ? body(C) : TRunResult::rrDone;
    }
};

} // namespace

class TstSessionRun : public QObject {
    Q_OBJECT

private slots:
    // The session is busy while the operation runs: the front ends' commands and a second
    // operation are refused meanwhile, and everything is free again when it ends.
    void busyWhileRunning()
    {
        TRecordingUser user;
        TWorkflowSession session(user);
        TProbe inner;
        TProbe outer;
        bool busyInside = false;
        TRunResult nested = TRunResult::rrDone;
        TMBXDevice* addedMeanwhile = nullptr;
        outer.body = [&](TRunContext& C) {
            busyInside = session.Busy();
            nested = session.Run(inner);
            addedMeanwhile = session.AddModule(7);
            C.Table().AddModule(8); // the operation itself may change the table
            return TRunResult::rrCancelled;
        };
        QCOMPARE(session.Run(outer), TRunResult::rrCancelled);
        QVERIFY(busyInside);
        QCOMPARE(nested, TRunResult::rrRefused);
        QCOMPARE(inner.runs, 0);
        QVERIFY(addedMeanwhile == nullptr);
        QVERIFY(!session.Busy());
        QCOMPARE(session.Modules().Count(), 1);
        QVERIFY(session.AddModule(7) != nullptr);
    }

    // A named operation claims the chosen controller: while another session of this program holds
    // it, the operation does not run and the user is told who holds it. An operation without a
    // name claims nothing and runs.
    void namedOperationWaitsForItsController()
    {
        TRecordingUser holderUser, user;
        TWorkflowSession holder(holderUser), session(user);
        QVERIFY(holder.ChooseKorvo(5, "127.0.0.2"));
        QVERIFY(session.ChooseKorvo(5, "127.0.0.2"));
        QVERIFY(holder.HoldKorvo("the plant update"));

        TProbe named;
        QCOMPARE(session.Run(named), TRunResult::rrRefused);
        QCOMPARE(named.runs, 0);
        QCOMPARE(user.messages.size(), size_t(1));
        QVERIFY2(user.messages[0].find("in use by the plant update") != std::string::npos, user.messages[0].c_str());
        QCOMPARE(user.kinds[0], TMessageKind::mkError);

        TProbe unnamed;
        unnamed.name = nullptr;
        QCOMPARE(session.Run(unnamed), TRunResult::rrDone);
        QCOMPARE(unnamed.runs, 1);

        TWorkflowSession other(user);
        QVERIFY(other.ChooseKorvo(6, "127.0.0.3"));
        QCOMPARE(other.Run(named), TRunResult::rrDone); // another controller is free
    }

    // An exception out of an operation ends it as failed, shown to the user as an error, with the
    // session idle again and its transfer percentage no longer tied to a row.
    void failureIsShown()
    {
        TRecordingUser user;
        TWorkflowSession session(user);
        TProbe failing;
        failing.body = [](TRunContext& C) -> TRunResult {
            C.State().TransferRunning = true;
            throw std::runtime_error("the module bus went away");
        };
        QCOMPARE(session.Run(failing), TRunResult::rrFailed);
        QCOMPARE(user.messages.size(), size_t(1));
        QCOMPARE(user.messages[0], std::string("the module bus went away"));
        QCOMPARE(user.kinds[0], TMessageKind::mkError);
        QVERIFY(!session.Busy());
        QVERIFY(!session.TransferRunning());
        TProbe next;
        QCOMPARE(session.Run(next), TRunResult::rrDone);
    }
};

QTEST_GUILESS_MAIN(TstSessionRun)
#include "tst_session_run.moc"
