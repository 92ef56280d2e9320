"""A Model Context Protocol server over one `Memory`: `zudeda mcp PATH`.

One server process holds the repository file; every agent connected to it
shares the memory. Tools: remember, recall, search, forget, revise, history
and log. A failing call (a bad argument, an unknown id) is a tool error; the
server keeps serving."""

from typing import Any

INSTALL_HINT = "the MCP server needs the optional package: pip install 'zudeda[mcp]'"

Metadata = dict[str, str | int | float | bool | None]


def build_server(memory):
    """The server with its tools bound to `memory`."""
    try:
        from mcp.server.mcpserver import MCPServer
    except ImportError as e:
        raise ImportError(INSTALL_HINT) from e

    server = MCPServer(
        name="zudeda",
        instructions=(
            "A shared, versioned memory. `remember` facts as short texts (optionally for one "
            "user), `recall` packed context for a question, `search` for ranked hits."
        ),
        log_level="WARNING",
    )

    @server.tool()
    def remember(text: str, user: str | None = None, metadata: Metadata | None = None) -> str:
        """Store a memory; returns its id."""
        return memory.add(text, user=user, metadata=metadata)

    @server.tool()
    def recall(query: str, user: str | None = None, token_budget: int = 2000) -> str:
        """The memories closest to `query`, packed as prompt text within
        `token_budget` tokens."""
        if token_budget < 0:
            raise ValueError("token_budget must not be negative")
        return memory.context(query, user=user, token_budget=token_budget)

    @server.tool()
    def search(query: str, user: str | None = None, limit: int = 10) -> list[dict[str, Any]]:
        """The memories closest to `query`, best first, with scores."""
        if limit < 1:
            raise ValueError("limit must be at least 1")
        return memory.search(query, user=user, limit=limit)

    @server.tool()
    def forget(id: str) -> bool:
        """Delete a memory; false when there is none with this id."""
        return memory.delete(id)

    @server.tool()
    def revise(id: str, text: str | None = None, metadata: Metadata | None = None) -> str:
        """Change a memory's text and/or replace its metadata; returns its id."""
        try:
            return memory.update(id, text, metadata=metadata)
        except KeyError:
            raise ValueError(f"no memory {id}") from None

    @server.tool()
    def history(id: str) -> list[dict[str, Any]]:
        """Every version of a memory, newest first."""
        return memory.history(id)

    @server.tool()
    def log(limit: int = 20) -> list[dict[str, Any]]:
        """The repository's latest operations, newest first."""
        if limit < 1:
            raise ValueError("limit must be at least 1")
        return memory.log(limit=limit)

    return server


def serve(memory, http_port=None):
    """Serves until the client goes away (stdio) or the process is stopped
    (streamable HTTP on 127.0.0.1:`http_port`)."""
    server = build_server(memory)
    if http_port is None:
        server.run("stdio")
    else:
        server.run("streamable-http", host="127.0.0.1", port=http_port)
