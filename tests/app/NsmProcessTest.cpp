// The real program under a scripted session manager on a private JACK server: it
// announces itself, takes the client id as its JACK name, keeps its session in the
// instance path, saves when asked, shows and hides its window, quits on SIGTERM, and
// a later run reopens the session exactly.
#include <gtest/gtest.h>
#include <jack/jack.h>

#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>
#include <sys/prctl.h>

#include <csignal>

#include "session/Session.h"
#include "support/ScriptedNsm.h"

namespace tb::test {
namespace {

using namespace std::chrono_literals;

// Whether a JACK client of that name has its output ports on the server.
bool jackClientNamed(const std::string& name) {
    jack_client_t* probe = jack_client_open("nsm-probe", JackNoStartServer, nullptr);
    if (!probe) return false;
    const char** ports = jack_get_ports(probe, (name + ":out_1").c_str(), nullptr, 0);
    const bool found = ports && ports[0];
    jack_free(ports);
    jack_client_close(probe);
    return found;
}

class NsmProgram : public ::testing::Test {
protected:
    // Starts the program under the manager and takes its announcement.
    void launch() {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("NSM_URL", QString::fromStdString(nsm.url()));
        program.setProcessEnvironment(environment);
        program.setProgram(QString::fromLocal8Bit(qgetenv("TB_TONEBENCH")));
        program.setProcessChannelMode(QProcess::ForwardedChannels);
        // A test that dies takes the program with it.
        program.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        program.start();
        ASSERT_TRUE(program.waitForStarted());
        const auto announce = nsm.waitFor("/nsm/server/announce", 20s);
        ASSERT_TRUE(announce);
        EXPECT_EQ(announce->text(0), "Tonebench");
        EXPECT_NE(announce->text(1).find(":dirty:"), std::string::npos);
        EXPECT_NE(announce->text(1).find(":optional-gui:"), std::string::npos);
        EXPECT_EQ(announce->text(2), "tonebench");
        EXPECT_EQ(announce->number(3), 1);
        EXPECT_EQ(announce->number(4), 1);
        EXPECT_EQ(announce->number(5), int32_t(program.processId()));
    }
    // Launches it and opens the instance.
    void start() {
        launch();
        nsm.send("/reply", {"/nsm/server/announce", "Welcome", "scripted", ":optional-gui:"});
        nsm.send("/nsm/client/open", {instance.toStdString(), "Tonebench", "nTBPROC"});
        const auto opened = nsm.waitFor("/reply", 30s);
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->text(0), "/nsm/client/open");
    }
    void save() {
        nsm.send("/nsm/client/save");
        const auto saved = nsm.waitFor("/reply", 30s);
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->text(0), "/nsm/client/save");
    }
    void quit() {
        ::kill(pid_t(program.processId()), SIGTERM);
        ASSERT_TRUE(program.waitForFinished(30000));
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), 0);
    }
    void TearDown() override {
        if (program.state() != QProcess::NotRunning) {
            program.kill();
            program.waitForFinished();
        }
    }

    ScriptedNsm nsm;
    QTemporaryDir dir;
    QString instance = dir.filePath("session/Tonebench.nTBPROC");
    std::string file = (instance + "/rack.json").toStdString();
    QProcess program;
};

TEST_F(NsmProgram, ASessionLivesInTheInstancePathAndReopensIdentically) {
    start();
    bool named = false;
    for (int i = 0; i < 200 && !(named = jackClientNamed("nTBPROC")); ++i) QThread::msleep(50);
    EXPECT_TRUE(named) << "the client id is the JACK client's name";
    EXPECT_FALSE(jackClientNamed("Tonebench"));

    nsm.send("/nsm/client/hide_optional_gui");
    EXPECT_TRUE(nsm.waitFor("/nsm/client/gui_is_hidden", 10s));
    nsm.send("/nsm/client/show_optional_gui");
    EXPECT_TRUE(nsm.waitFor("/nsm/client/gui_is_shown", 10s));
    save();
    quit();
    ASSERT_TRUE(QFile::exists(QString::fromStdString(file)));
    EXPECT_EQ(QDir(instance).entryList(QDir::Files), QStringList{"rack.json"});

    // A session with something in it, as an earlier run could have left it.
    Session session = readSession(file);
    session.levels[2].db = -4.5;
    session.levels[0].mute = true;
    session.tempo = 97;
    session.focus = 3;
    writeSession(session, file);
    const std::string before = encodeSession(readSession(file));

    start();
    save();
    quit();
    EXPECT_EQ(encodeSession(readSession(file)), before);
}

TEST_F(NsmProgram, AProgramTheManagerRefusesEndsWithoutStartingAnything) {
    launch();
    nsm.send("/error", {"/nsm/server/announce", -2, "Incompatible API version"});
    ASSERT_TRUE(program.waitForFinished(30000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_FALSE(QDir(instance).exists());
}

}  // namespace
}  // namespace tb::test
