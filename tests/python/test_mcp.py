"""`zudeda mcp`: every tool called through the official SDK's client, over
stdio and streamable HTTP, bad arguments included."""

import asyncio
import json
import socket
import subprocess
import sys
import time

import pytest

from conftest import child_env
from test_memory import need_extra

TOOLS = {"remember", "recall", "search", "forget", "revise", "history", "log"}


def server_args(path, *extra):
    return ["-m", "zudeda", "mcp", str(path), "--embedder", "hashing", *extra]


def data(result):
    """A successful tool result's value."""
    assert not result.is_error, result.content
    if result.structured_content is not None:
        value = result.structured_content
        return value.get("result", value) if set(value) == {"result"} else value
    return json.loads(result.content[0].text)


def error_text(result):
    assert result.is_error
    return " ".join(getattr(c, "text", "") for c in result.content)


async def exercise(client):
    tools = await client.list_tools()
    assert {t.name for t in tools.tools} == TOOLS

    call = client.call_tool
    a = data(await call("remember", {"text": "Alice takes the 7:40 train.", "user": "alice",
                                     "metadata": {"topic": "travel"}}))
    b = data(await call("remember", {"text": "Bob prefers the night bus.", "user": "bob"}))
    hits = data(await call("search", {"query": "train", "user": "alice"}))
    assert [h["id"] for h in hits] == [a] and hits[0]["metadata"] == {"topic": "travel"}
    context = data(await call("recall", {"query": "train", "token_budget": 500}))
    assert "Alice takes the 7:40 train." in context
    assert data(await call("revise", {"id": a, "text": "Alice takes the 8:10 train now."})) == a
    versions = data(await call("history", {"id": a}))
    assert [v["text"] for v in versions] == ["Alice takes the 8:10 train now.",
                                             "Alice takes the 7:40 train."]
    assert data(await call("forget", {"id": b})) is True
    assert data(await call("forget", {"id": b})) is False
    log = data(await call("log", {"limit": 2}))
    assert len(log) == 2 and log[0]["message"] == "delete memory"

    # Bad arguments are tool errors; the server keeps serving.
    bad = [
        ("remember", {"text": 5}),
        ("remember", {"text": ""}),
        ("remember", {"text": "x", "metadata": {"user": "eve"}}),
        ("recall", {}),
        ("recall", {"query": "x", "token_budget": -1}),
        ("search", {"query": "x", "limit": 0}),
        ("forget", {"id": "not-an-id"}),
        ("revise", {"id": "0190d3e8-0000-7000-8000-000000000000", "text": "x"}),
        ("log", {"limit": "many"}),
    ]
    for name, args in bad:
        assert error_text(await call(name, args)), (name, args)
    assert data(await call("search", {"query": "train"}))[0]["id"] == a


def test_every_tool_over_stdio(tmp_path):
    need_extra("mcp")
    from mcp import Client
    from mcp.client.stdio import StdioServerParameters, stdio_client

    params = StdioServerParameters(command=sys.executable, args=server_args(tmp_path / "m.lode"),
                                   env=child_env())

    async def main(errlog):
        # The server's standard error goes to a real file (pytest may have
        # replaced sys.stderr with one that has no descriptor).
        async with Client(stdio_client(params, errlog=errlog)) as client:
            await exercise(client)

    with open(tmp_path / "server.err", "w") as errlog:
        asyncio.run(asyncio.wait_for(main(errlog), 60))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_streamable_http_on_loopback(tmp_path):
    need_extra("mcp")
    from mcp import Client

    port = free_port()
    server = subprocess.Popen([sys.executable, *server_args(tmp_path / "h.lode", "--http", str(port))],
                              env=child_env(), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                assert server.poll() is None, server.stderr.read().decode()
                assert time.monotonic() < deadline, "the server did not start listening"
                time.sleep(0.1)

        async def main():
            async with Client(f"http://127.0.0.1:{port}/mcp") as client:
                first = data(await client.call_tool("remember", {"text": "Served over HTTP."}))
                hits = data(await client.call_tool("search", {"query": "HTTP"}))
                assert hits[0]["id"] == first

        asyncio.run(asyncio.wait_for(main(), 60))
    finally:
        server.terminate()
        server.wait(timeout=30)


def test_missing_sdk_names_the_extra(monkeypatch):
    from zudeda import Memory, mcp_server

    monkeypatch.setitem(sys.modules, "mcp.server.mcpserver", None)
    with Memory(embedder="hashing") as m, pytest.raises(ImportError, match=r"zudeda\[mcp\]"):
        mcp_server.build_server(m)
