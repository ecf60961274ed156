// The job scheduler of the desktop commands: its own connection, the data store's results.
#include "jobs/scheduler.hpp"

#include <gtest/gtest.h>

#include "fixtures/sandbox.hpp"
#include "platform/uuid.hpp"

namespace kestrin::jobs {
namespace {

class JobSchedulerTest : public kestrin::testing::SandboxTest {
  protected:
    // Each call draws a fresh v4 UUID, so two calls never share an id. Only the name and the
    // creation time differ between jobs.
    Job job(const std::string& name, const std::string& created_at) {
        Job j;
        j.id = platform::Uuid::new_v4().to_string();
        j.name = name;
        j.schedule = "0 * * * *";
        j.source = "/s";
        j.destination = "/d";
        j.protocol = "local";
        j.created_at = created_at;
        return j;
    }
    std::shared_ptr<core::TransferQueue> queue = core::TransferQueue::create_shared();
};

TEST_F(JobSchedulerTest, CreateListHistoryDelete) {
    const auto dir = sandbox.path("app-data");
    // Creating the scheduler makes the `app-data` folder and its `agent.db` file, as the next
    // check shows.
    auto scheduler = JobScheduler::create(dir, *queue);
    ASSERT_TRUE(scheduler) << scheduler.error();
    EXPECT_TRUE(std::filesystem::exists(dir / "agent.db")) << "folder and file created";

    const Job older = job("older", "2026-01-01T09:00:00+00:00");
    const Job newer = job("newer", "2026-01-01T10:00:00+00:00");
    ASSERT_TRUE(scheduler->create_job(older));
    ASSERT_TRUE(scheduler->create_job(newer));
    // A second save of the same job, with the same id, fails. `rfind(prefix, 0) == 0` is a
    // starts-with test on the error text.
    auto dup = scheduler->create_job(older);
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().rfind("Failed to save job: ", 0), 0U) << dup.error();

    // A second scheduler (another command) sees what the first stored.
    auto other = JobScheduler::create(dir, *queue);
    ASSERT_TRUE(other);
    auto listed = other->list_jobs();
    ASSERT_TRUE(listed);
    // The jobs are listed newest `created_at` first: "newer" (10:00) comes before "older" (09:00),
    // even though it was saved second.
    ASSERT_EQ(listed->size(), 2U);
    EXPECT_EQ((*listed)[0].name, "newer");
    EXPECT_EQ((*listed)[1].name, "older");

    // A job that never ran has an empty history, not an error.
    auto history = other->get_job_history(newer.id);
    ASSERT_TRUE(history);
    EXPECT_TRUE(history->empty());

    // Deleting an id that is not stored still succeeds and removes nothing, as the size check that
    // follows shows.
    EXPECT_TRUE(other->delete_job("not-stored"));
    EXPECT_EQ(other->list_jobs()->size(), 2U);
    EXPECT_TRUE(other->delete_job(newer.id));
    // The first scheduler sees the delete made through the second one, since both read the same
    // store.
    listed = scheduler->list_jobs();
    ASSERT_EQ(listed->size(), 1U);
    EXPECT_EQ((*listed)[0].id, older.id);
}

TEST_F(JobSchedulerTest, CreationFailures) {
    // With no data directory, the error joins the connection failure and its cause into one text.
    auto no_dir = JobScheduler::create(std::nullopt, *queue);
    ASSERT_FALSE(no_dir);
    EXPECT_EQ(no_dir.error(), "Failed to get database connection: Failed to get app local data directory");

    const auto file = sandbox.write_file("blocker", "x");  // a file where the folder should be
    // The plain file "blocker" stands where a folder is needed, so the database folder cannot be
    // created.
    auto blocked = JobScheduler::create(file / "sub", *queue);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(
        blocked.error().rfind("Failed to get database connection: Failed to create database directory: ", 0),
        0U)
        << blocked.error();
}

}  // namespace
}  // namespace kestrin::jobs
