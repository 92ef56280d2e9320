"""The demo: `zudeda demo [PATH]` (or `python -m zudeda demo [PATH]`).

The demo keeps an agent's memories in a repository file (by default
demo-data/memories.lode under the current directory): it writes a few dozen
memories with properties and embeddings, reopens the file, finds memories by
property and retrieves the ones closest to a question under a token budget,
printing the prompt text an agent would hand to its model. Run it again and it
reopens the same file, adding only a note for the new session.
"""

import urllib.parse

from . import Repo, hashing_embedder

DEFAULT_PATH = "demo-data/memories.lode"
AUTHOR = "demo-agent"

# (key, topic, importance, summary)
MEMORIES = [
    ("food-01", "food", 5, "The user is vegetarian and avoids fish sauce."),
    ("food-02", "food", 4, "The user loves cooking Thai green curry with tofu on Fridays."),
    ("food-03", "food", 3, "The user bakes sourdough bread every weekend."),
    ("food-04", "food", 2, "Favourite cafe is the small place next to the station."),
    ("food-05", "food", 4, "The user is allergic to peanuts; check every recipe."),
    ("food-06", "food", 2, "The user prefers oat milk in coffee."),
    ("travel-01", "travel", 4, "Booked a train to Lyon for the spring conference."),
    ("travel-02", "travel", 3, "The user prefers window seats and early trains."),
    ("travel-03", "travel", 3, "Passport expires next year; renewal is on the list."),
    ("travel-04", "travel", 2, "Last summer's hiking trip went to the Dolomites."),
    ("travel-05", "travel", 2, "The user wants to visit Kyoto in autumn."),
    ("travel-06", "travel", 1, "Hotel loyalty number is kept in the password manager."),
    ("work-01", "work", 5, "The user leads the storage team and reviews design docs on Mondays."),
    ("work-02", "work", 4, "Quarterly planning is due at the end of the month."),
    ("work-03", "work", 3, "The user prefers short written updates over meetings."),
    ("work-04", "work", 3, "Standup is at 9:30 every weekday."),
    ("work-05", "work", 2, "The team's on-call rotation changes on Wednesdays."),
    ("work-06", "work", 2, "The user is mentoring two new engineers this quarter."),
    ("health-01", "health", 4, "The user runs five kilometres three times a week."),
    ("health-02", "health", 3, "Dentist appointment every six months; next one in March."),
    ("health-03", "health", 3, "The user tries to sleep before eleven on weekdays."),
    ("health-04", "health", 2, "Yoga class on Thursday evenings."),
    ("health-05", "health", 2, "The user drinks too much coffee when deadlines are close."),
    ("health-06", "health", 1, "Knee felt sore after the last long run."),
    ("family-01", "family", 5, "Sister Ana's birthday is on the 14th of June."),
    ("family-02", "family", 4, "Parents visit for a week every December."),
    ("family-03", "family", 3, "The user's daughter starts school in September."),
    ("family-04", "family", 3, "Sunday video call with the grandparents at five."),
    ("family-05", "family", 2, "The family dog, Miso, needs a vet check in spring."),
    ("family-06", "family", 2, "Ana loves cooking too and shares curry recipes."),
    ("hobby-01", "hobby", 3, "The user plays jazz piano and practises scales daily."),
    ("hobby-02", "hobby", 3, "Reading list: three novels and a book on databases."),
    ("hobby-03", "hobby", 2, "The user grows tomatoes and basil on the balcony."),
    ("hobby-04", "hobby", 2, "Learning Japanese with a tutor on Tuesdays."),
    ("hobby-05", "hobby", 2, "The user enjoys cooking classes at the community kitchen."),
    ("hobby-06", "hobby", 1, "Started a photography course; favourite subject is street scenes."),
]

QUESTION = "What food is the user allergic to or avoids, and what do they love cooking?"
TOKEN_BUDGET = 200


def _write_memories(repo):
    """Adds the memories the repository does not hold yet and a note for this
    session, all in one commit. Returns how many memories were added."""
    if repo.head_commit_cid() is None:  # nothing to query before the first commit
        sessions, missing = 0, MEMORIES
    else:
        sessions = len(repo.query(where_eq={"topic": "session"}))
        missing = [m for m in MEMORIES if not repo.query(where_eq={"key": m[0]})]
    with repo.transaction(AUTHOR, f"demo session {sessions + 1}") as tx:
        for key, topic, importance, summary in missing:
            tx.add_node(
                "Memory",
                summary=summary,
                props={"key": key, "topic": topic, "importance": importance, "pinned": False},
            )
            tx.add_embedding_f32(hashing_embedder.MODEL, hashing_embedder.embed(summary))
        note = f"Demo session {sessions + 1} opened the memory file."
        tx.add_node("Memory", summary=note, props={"topic": "session", "run": sessions + 1})
        tx.add_embedding_f32(hashing_embedder.MODEL, hashing_embedder.embed(note))
    return len(missing)


def _shown(path):
    """The location as it may be printed: a server URL without its password."""
    url = urllib.parse.urlsplit(path)
    if url.scheme not in ("postgresql", "postgres") or url.password is None:
        return path
    netloc = url.netloc.rsplit("@", 1)
    user = url.username or ""
    return urllib.parse.urlunsplit(url._replace(netloc=f"{user}:***@{netloc[-1]}"))


def demo(path):
    repo = Repo.open_or_init(path)
    fresh = repo.head_commit_cid() is None
    print(f"repository file: {_shown(path)} ({'new' if fresh else 'existing'})")
    added = _write_memories(repo)
    op_id = repo.op_id()
    print(f"committed {added} new memories and a session note: operation {op_id}")
    del repo  # closes the file

    repo = Repo.open_or_init(path)
    assert repo.op_id() == op_id
    print(f"reopened the file at the same operation: {repo.op_id()}")

    hits = repo.query(where_eq={"topic": "food"})
    print(f'\nquery(where_eq={{"topic": "food"}}): {len(hits)} memories')
    for hit in sorted(hits, key=lambda h: h["props"]["key"]):
        print(f"  - [{hit['props']['importance']}] {hit['summary']}")

    result = repo.retrieve(
        vector=hashing_embedder.embed(QUESTION),
        model=hashing_embedder.MODEL,
        token_budget=TOKEN_BUDGET,
    )
    print(f'\nretrieve("{QUESTION}", token_budget={TOKEN_BUDGET}):')
    print(
        f"  {len(result)} memories packed, {result.tokens_used} of {result.tokens_budget} tokens,"
        f" {result.dropped} dropped, {result.candidates_seen} candidates"
    )
    print("\n--- prompt text ---")
    print("\n".join(item.rendered for item in result.items))
    print("--- end of prompt text ---")

    print(f"\ncurrent operation: {repo.op_id()}")
    print(f"head commit:       {repo.head_commit_cid()}")
