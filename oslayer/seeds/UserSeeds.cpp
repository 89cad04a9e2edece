/*
 * Records session users and per-user environment variables in two seed documents. Both functions
 * read the whole document, replace one entry and write it all back, so the entries of other
 * sessions and users stay as they were. No lock is taken here around that sequence.
 */
#include "oslayer/seeds/UserSeeds.h"

#include "oslayer/machine/MachineSeedChanges.h"
#include "oslayer/processes/ProcessTableInternal.h"
#include "oslayer/processes/UserSessionsInternal.h"

#include <Poco/JSON/Array.h>

namespace oslayer {

using internals::environmentsSeed;
using internals::processesSeed;

namespace {

Poco::JSON::Array::Ptr writeSidList(const std::vector<std::string>& list)
{
    Poco::JSON::Array::Ptr entries(new Poco::JSON::Array);
    for (const auto& sid : list) {
        entries->add(sid);
    }
    return entries;
}

} // namespace

void seedSessionUser(SessionId session, const std::optional<SessionUser>& user)
{
    auto document = seeds::readSeedForChange(processesSeed);
    Poco::JSON::Object::Ptr users = document->has("sessionUsers") ? document->getObject("sessionUsers") : nullptr;
    // The first seeded session finds no usable map and starts one; the set call before the write
    // attaches it to the document.
    if (users.isNull()) {
        users = new Poco::JSON::Object;
    }
    const std::string key = std::to_string(session);
    if (!user) {
        users->remove(key);
    } else {
        Poco::JSON::Object::Ptr entry(new Poco::JSON::Object);
        entry->set("user", user->userSid);
        entry->set("groups", writeSidList(user->groups));
        if (user->linked) {
            Poco::JSON::Object::Ptr linked(new Poco::JSON::Object);
            // A linked token without its own SID takes the session user's, so only its groups and
            // elevation need to be given.
            linked->set("user", user->linked->userSid.empty() ? user->userSid : user->linked->userSid);
            linked->set("elevated", user->linked->elevated);
            linked->set("groups", writeSidList(user->linked->groups));
            entry->set("linked", linked);
        }
        users->set(key, entry);
    }
    document->set("sessionUsers", users);
    seeds::writeSeed(processesSeed, document);
}

void seedUserEnvironment(const std::string& userSid, const std::map<std::string, std::string>& variables)
{
    auto document = seeds::readSeedForChange(environmentsSeed);
    // The entry starts empty, so the new variables replace the user's earlier ones: seeding A
    // after A and B drops B.
    Poco::JSON::Object::Ptr entry(new Poco::JSON::Object);
    for (const auto& [name, value] : variables) {
        entry->set(name, value);
    }
    document->set(userSid, entry);
    seeds::writeSeed(environmentsSeed, document);
}

} // namespace oslayer
