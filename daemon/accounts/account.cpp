// Login, logout and changing the password: the server's steps that check a
// password, each on the password job thread with the connection suspended.
#include "daemon/operations/safe_mode.h"
#include "daemon/transport/body.h"
#include "daemon/transport/exchange.h"

#include <microhttpd.h>
#include <strings.h>

#include <cstdio>
#include <cstring>

namespace webcfgd {
namespace {

bool isJson(const char *type) {
    if (!type) return false;
    const size_t n = std::strlen("application/json");
    return strncasecmp(type, "application/json", n) == 0 &&
           (type[n] == '\0' || type[n] == ';' || type[n] == ' ' || type[n] == '\t');
}

// The named text fields of a JSON body; everything else is wiped.
struct Secrets {
    std::string first, second;
    ~Secrets() {
        wipe(first);
        wipe(second);
    }
};

// 0 when the body gave the fields, else the HTTP status to answer with
// message set. Only JSON: a page on another site cannot post JSON here
// without asking first, which this server never allows.
unsigned readSecrets(MHD_Connection *connection, Server::Exchange &ex, const char *firstName, const char *secondName,
                     Secrets &out, std::string &message) {
    const char *type = requestHeader(connection, MHD_HTTP_HEADER_CONTENT_TYPE);
    if (!isJson(type)) {
        wipe(ex.body);
        message = "a JSON body is needed";
        return MHD_HTTP_UNSUPPORTED_MEDIA_TYPE;
    }
    BodyResult body = parseBody(type, ex.body);
    wipe(ex.body);
    for (auto &[name, value] : body.fields) {
        if (name == firstName) out.first = value;
        else if (secondName && name == secondName) out.second = value;
        wipe(value);
    }
    if (body.status != 200) {
        message = body.error;
        return static_cast<unsigned>(body.status);
    }
    return 0;
}

// The sessions hear of the daemon's own replacement of the password file
// from its writer, under the writer lock: a check that sees the new file
// before the writer returns ends no session the replacement keeps.
class TellSessions final : public PasswordReplacement {
public:
    // keep: the token whose session a change keeps; null for a re-hash,
    // which keeps them all.
    TellSessions(Sessions &sessions, const std::string *keep) : sessions_(sessions), keep_(keep) {}
    void replacing() override { sessions_.passwordReplacing(!keep_, keep_ ? *keep_ : std::string()); }
    void replaced(const PasswordStamp *now) override { sessions_.passwordReplaced(now); }

private:
    Sessions &sessions_;
    const std::string *const keep_;
};

}  // namespace

int Server::login(MHD_Connection *connection, Exchange &ex) {
    if (ex.step == Exchange::Step::Start) {
        Secrets secret;
        std::string message;
        if (const unsigned status = readSecrets(connection, ex, "password", nullptr, secret, message))
            return sendError(connection, ex, status, message);
        // An attempt without a password guesses nothing and is not counted.
        if (secret.first.empty() || secret.first.size() > kMaxPasswordBytes)
            return sendError(connection, ex, MHD_HTTP_UNAUTHORIZED, "wrong password");
        const Clock::duration wait = pacer_.admit(ex.client);
        if (wait > Clock::duration::zero()) return sendRetryLater(connection, ex, wait);
        ex.step = Exchange::Step::Checked;
        MHD_suspend_connection(connection);
        auto check = [this, connection, &ex, attempt = std::move(secret.first)]() mutable {
            ex.check = checkPassword(passwordFile_, attempt);
            if (ex.check.verdict == PasswordCheck::Match && ex.check.outdatedHash) {
                TellSessions told(sessions_, nullptr);
                ex.check.stamp = rehashPassword(passwordFile_, attempt, ex.check.stamp, &told);
            }
            wipe(attempt);
            MHD_resume_connection(connection);
        };
        // The administrator's address does not queue behind others' guesses.
        if (pacer_.known(ex.client)) passwordJobs_.postFirst(std::move(check));
        else passwordJobs_.post(std::move(check));
        return MHD_YES;
    }
    const bool matched = ex.check.verdict == PasswordCheck::Match;
    pacer_.finished(ex.client, matched);
    if (!matched) {
        std::fprintf(stderr, "webcfgd: failed login from %s%s\n", ex.client.c_str(),
                     ex.check.verdict == PasswordCheck::Unset ? " (no admin password is set)" : "");
        return sendError(connection, ex, MHD_HTTP_UNAUTHORIZED, "wrong password");
    }
    std::string token = sessions_.open(ex.overTls, ex.check.stamp);
    const int queued = sendJson(connection, ex, MHD_HTTP_OK, jsonObject({{"token", token}}));
    wipe(token);
    return queued;
}

int Server::logout(MHD_Connection *connection, Exchange &ex) {
    if (ex.step == Exchange::Step::ApiDone) return sendJson(connection, ex, MHD_HTTP_OK, ex.apiReply.body);
    // An API token reached here through the same header: it is no session
    // and would stay live, so saying "logged out" would mislead its script.
    SafeMode *safe = safeMode();
    const bool ownsWindow = safe && safe->ownedBy(ex.token);
    if (!sessions_.close(ex.token))
        return sendError(connection, ex, MHD_HTTP_BAD_REQUEST,
                         "an API token does not log out: revoke it with DELETE /api/v1/tokens/{name}");
    const std::string reply = jsonObject({{"result", "logged out"}});
    if (!ownsWindow) return sendJson(connection, ex, MHD_HTTP_OK, reply);
    // The session's safe window goes back first, on the hook thread as every
    // write does, and the answer waits for its apply: a status read right
    // after the logout already shows the configuration restored.
    ex.step = Exchange::Step::ApiDone;
    ex.apiReply.body = reply;
    MHD_suspend_connection(connection);
    hookJobs_.post([this, connection, safe, token = ex.token] {
        safe->ownerLoggedOut(token);
        resumeWhenApplied(connection);
    });
    return MHD_YES;
}

int Server::changePassword(MHD_Connection *connection, Exchange &ex) {
    if (ex.step == Exchange::Step::Start) {
        Secrets secret;  // first: the old password, second: the new one
        std::string message;
        if (const unsigned status = readSecrets(connection, ex, "old", "new", secret, message))
            return sendError(connection, ex, status, message);
        std::string problem = passwordProblem(secret.second);
        if (problem.empty() && secret.second == secret.first)
            problem = "the new password must differ from the old one";
        if (!problem.empty())
            return sendJson(connection, ex, MHD_HTTP_UNPROCESSABLE_CONTENT,
                            jsonObject({{"error", problem}, {"field", "new"}}));
        // The old password is a guess like any login's, and paced the same.
        const Clock::duration wait = pacer_.admit(ex.client);
        if (wait > Clock::duration::zero()) return sendRetryLater(connection, ex, wait);
        ex.step = Exchange::Step::Checked;
        MHD_suspend_connection(connection);
        // Only a session holder gets here: ahead of anonymous guesses.
        passwordJobs_.postFirst([this, connection, &ex, old = std::move(secret.first),
                                 fresh = std::move(secret.second)]() mutable {
            ex.check = checkPassword(passwordFile_, old);
            if (ex.check.verdict == PasswordCheck::Match) {
                std::string error;
                TellSessions told(sessions_, &ex.token);
                ex.stored = storePassword(passwordFile_, fresh, error, &ex.check.stamp, &ex.storedStamp, &told);
                if (!ex.stored) std::fprintf(stderr, "webcfgd: cannot change the password: %s\n", error.c_str());
            }
            wipe(old);
            wipe(fresh);
            MHD_resume_connection(connection);
        });
        return MHD_YES;
    }
    const bool matched = ex.check.verdict == PasswordCheck::Match;
    pacer_.finished(ex.client, matched);
    if (!matched)
        return sendJson(connection, ex, MHD_HTTP_FORBIDDEN,
                        jsonObject({{"error", "the old password is wrong"}, {"field", "old"}}));
    if (!ex.stored)
        return sendError(connection, ex, MHD_HTTP_INTERNAL_SERVER_ERROR, "the new password could not be stored");
    std::fprintf(stderr, "webcfgd: admin password changed from %s; other sessions ended\n", ex.client.c_str());
    return sendJson(connection, ex, MHD_HTTP_OK, jsonObject({{"result", "password changed"}}));
}

}  // namespace webcfgd
