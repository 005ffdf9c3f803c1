"""DBEngineService: engines by name and session generators that FastAPI drives as yield dependencies."""

import asyncio
import gc
import inspect

import httpx
import pytest
from fastapi import Depends, FastAPI
from sqlalchemy import text
from sqlmodel.ext.asyncio.session import AsyncSession

from conftest import settings
from varnolith_core.engine.sqlpool import DatabaseEngine
from varnolith_core.services import sessiondesk
from varnolith_core.services.sessiondesk import DBEngineService
from conftest import run_on_engines as run


class RecordingSession(AsyncSession):
    """A real AsyncSession that records how its context was left and whether it was closed."""

    made = []

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.exits = []
        self.closes = 0
        RecordingSession.made.append(self)

    async def __aexit__(self, kind, value, traceback):
        self.exits.append(kind)
        return await super().__aexit__(kind, value, traceback)

    async def close(self):
        self.closes += 1
        await super().close()


@pytest.fixture
def sessions(monkeypatch):
    """The sessions the service opens during the test."""
    RecordingSession.made = []
    monkeypatch.setattr(sessiondesk, "AsyncSession", RecordingSession)
    return RecordingSession.made


def checked_out(engine):
    return engine.sync_engine.pool.checkedout()


# ---- engines --------------------------------------------------------------------------------


def test_engines_by_name_are_the_registry_engines():
    registry = DatabaseEngine()
    assert DBEngineService.get_async_engine("Main") is registry._async_pools["Main"]
    assert DBEngineService.get_engine(database_config_name="Pg") is registry._pools["Pg"]
    assert DBEngineService.get_auth_async_engine() is DBEngineService.get_async_engine("Auth") is DatabaseEngine("Auth")
    assert DBEngineService.get_auth_engine() is DatabaseEngine("Auth", False)


@pytest.mark.parametrize("call", [
    lambda: DBEngineService.get_async_engine(None),
    lambda: DBEngineService.get_engine(1),
    lambda: DBEngineService.get_async_session(b"Main"),
    lambda: DBEngineService.get_async_session(database_config_name=None),
])
def test_the_name_must_be_a_str_and_is_checked_when_called(call):
    with pytest.raises(TypeError, match=r"^Argument 'database_config_name' has incorrect type \(expected str, got "):
        call()


def test_unknown_names(sessions):
    with pytest.raises(KeyError) as caught:
        DBEngineService.get_engine("Nope")
    assert caught.value.args == ("Nope",)
    generator = DBEngineService.get_async_session("Nope")  # nothing looked up yet

    async def first_step():
        with pytest.raises(KeyError) as caught:
            await generator.__anext__()
        return caught.value.args

    assert run(first_step) == ("Nope",)
    assert sessions == []


def test_the_session_operations_are_async_generator_functions():
    for operation in (DBEngineService.get_async_session, DBEngineService.get_auth_async_session):
        assert inspect.isasyncgenfunction(operation)


def test_a_subclass_chooses_the_engines_of_the_shortcuts_and_generators():
    main = DatabaseEngine("Main")

    class MainOnly(DBEngineService):
        asked = []

        @classmethod
        def get_async_engine(cls, database_config_name):
            cls.asked.append(database_config_name)
            return main

    async def binds():
        bound = []
        for generator in (MainOnly.get_auth_async_session(), MainOnly.get_async_session("Pg")):
            session = await generator.__anext__()
            bound.append(session.bind)
            await generator.aclose()
        return bound

    assert MainOnly.get_auth_async_engine() is main
    assert run(binds) == [main, main]
    assert MainOnly.asked == ["Auth", "Auth", "Pg"]


# ---- the session generator, stepped by hand ------------------------------------------------------


# Each ending takes the only reference to the generator out of `held`.


async def resume(held):
    generator = held.pop()
    with pytest.raises(StopAsyncIteration):
        await generator.__anext__()
    with pytest.raises(StopAsyncIteration):  # it yields exactly once
        await generator.__anext__()


async def throw_in(held):
    generator = held.pop()
    with pytest.raises(ValueError, match="handler failed"):
        await generator.athrow(ValueError("handler failed"))


async def close(held):
    await held.pop().aclose()


async def discard(held):
    held.clear()
    gc.collect()
    await asyncio.sleep(0)  # the loop's finaliser schedules the generator's aclose() as a task
    closing = asyncio.all_tasks() - {asyncio.current_task()}
    assert closing
    await asyncio.gather(*closing)


@pytest.mark.parametrize("ending, exit_with", [
    (resume, None),
    (throw_in, ValueError),
    (close, GeneratorExit),
    (discard, GeneratorExit),
])
@pytest.mark.parametrize("opening", [
    lambda: DBEngineService.get_auth_async_session(),
    lambda: DBEngineService.get_async_session("Auth"),
])
def test_the_session_context_is_left_however_the_generator_ends(sessions, opening, ending, exit_with):
    engine = DBEngineService.get_auth_async_engine()

    async def main():
        held = [opening()]
        session = await held[0].__anext__()
        assert isinstance(session, AsyncSession) and session.bind is engine
        assert (await session.exec(text("select 1"))).scalar() == 1
        assert checked_out(engine) == 1
        await ending(held)
        return checked_out(engine)

    assert run(main) == 0
    [session] = sessions
    assert session.exits == [exit_with]
    assert session.closes == 1


def test_uncommitted_work_is_not_committed(sessions):
    async def main():
        generator = DBEngineService.get_async_session("Main")
        session = await generator.__anext__()
        await session.exec(text("create table if not exists session_probe (n integer)"))
        await session.commit()
        await session.exec(text("insert into session_probe values (1)"))
        await generator.aclose()
        async with AsyncSession(DatabaseEngine("Main")) as check:
            count = (await check.exec(text("select count(*) from session_probe"))).scalar()
            await check.exec(text("drop table session_probe"))
            await check.commit()
        return count

    assert run(main) == 0


# ---- as FastAPI yield dependencies -------------------------------------------------------------


@pytest.fixture
def app():
    app = FastAPI()
    engine = DBEngineService.get_auth_async_engine()

    @app.get("/auth")
    async def auth_route(session: AsyncSession = Depends(DBEngineService.get_auth_async_session)):
        value = (await session.exec(text("select 7"))).scalar()
        return {"type": type(session).__name__, "value": value, "checked_out": checked_out(engine),
                "bound": session.bind is engine}

    @app.get("/fails")
    async def failing_route(session: AsyncSession = Depends(DBEngineService.get_auth_async_session)):
        await session.exec(text("select 1"))
        raise RuntimeError("route failed")

    return app


def request(app, path):
    async def main():
        transport = httpx.ASGITransport(app=app, raise_app_exceptions=False)
        async with httpx.AsyncClient(transport=transport, base_url="http://test") as client:
            reply = await client.get(path)
        return reply.status_code, reply.json() if reply.status_code == 200 else reply.text

    return run(main)


def test_a_route_gets_a_session_that_is_closed_after_the_reply(app, sessions):
    status, body = request(app, "/auth")
    assert status == 200
    assert body == {"type": "RecordingSession", "value": 7, "checked_out": 1, "bound": True}
    [session] = sessions
    assert session.exits == [None] and session.closes == 1
    assert checked_out(DBEngineService.get_auth_async_engine()) == 0


def test_the_session_is_closed_when_the_route_raises(app, sessions):
    status, _ = request(app, "/fails")
    assert status == 500
    [session] = sessions
    assert session.exits == [RuntimeError] and session.closes == 1
    assert checked_out(DBEngineService.get_auth_async_engine()) == 0


# ---- other configurations ---------------------------------------------------------------------


def test_nothing_is_loaded_before_the_first_step_and_auth_is_matched_exactly(run_emitting):
    ran = run_emitting(
        """
        import asyncio
        from varnolith_core.engine.sqlpool import DatabaseEngine
        from varnolith_core.services.sessiondesk import DBEngineService

        generator = DBEngineService.get_auth_async_session()
        emit(DatabaseEngine._instance is None)
        failures = []
        for call in (DBEngineService.get_auth_async_engine, DBEngineService.get_auth_engine,
                     lambda: asyncio.run(generator.__anext__())):
            try:
                call()
            except KeyError as error:
                failures.append(list(error.args))
        emit(failures)
        """,
        settings(storage={"database": [{"name": "auth", "database": "data/auth.db"}], "redis": [], "disk": []}),
    )
    assert ran.values == [True, [["Auth"], ["Auth"], ["Auth"]]]
