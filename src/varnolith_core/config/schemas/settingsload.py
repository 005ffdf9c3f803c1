"""The settings model built from the root section "SmartKelvor" of settingsload.yaml.

Validation errors never show input values: the loader logs their text, and a
URL or a key must not reach the log.
"""

import difflib
import ipaddress
import types
import typing
from typing import Any, Dict, Iterator, List, Literal, Optional, Tuple

from pydantic import BaseModel, ConfigDict, Field, field_validator, model_validator
from sqlalchemy.engine import URL, make_url

from .routers import RouterConfigSetting


class _Settings(BaseModel):
    model_config = ConfigDict(hide_input_in_errors=True)


class EnvironmentSetting(_Settings):
    model: str = "dev"
    model_desc: str = ""
    logging_level: Any = "INFO"
    logging_level_desc: str = ""
    # When not given, production is the model "prod".
    is_prod: Optional[bool] = None

    @model_validator(mode="after")
    def _derive_is_prod(self):
        if self.is_prod is None:
            self.is_prod = self.model == "prod"
        return self


class WebappSetting(_Settings):
    name: str = "varnolith"
    version: str = "0.1.0"
    host: str = "127.0.0.1"
    port: int = 8000
    reload: bool = False
    workers: int = 1
    # The health routes, without a token and outside the OpenAPI document:
    # liveness answers 200 while the process serves; readiness 200 while every
    # data source answers, the instance id is held and the policy is loaded,
    # else 503 with the reasons. "" leaves a route out.
    health_live_path: str = "/health/live"
    health_ready_path: str = "/health/ready"
    # How long a create's Idempotency-Key is kept with its reply (hours): a
    # retry with the same key within that time answers the first reply.
    idempotency_key_hours: float = 24


_DRIVERS = {
    "sqlite": ("sqlite", "sqlite+aiosqlite"),
    "postgresql": ("postgresql+psycopg2", "postgresql+asyncpg"),
    "mysql": ("mysql+pymysql", "mysql+aiomysql"),
}


class ReplicaSetting(_Settings):
    """A hot standby that serves the reads of a data source: its URLs given
    directly, or its host and port, the other parts taken from the data source."""

    url: Optional[str] = Field(default=None, repr=False)
    async_url: Optional[str] = Field(default=None, repr=False)
    host: Optional[str] = None
    port: Optional[int] = None

    @model_validator(mode="after")
    def _one_way_to_the_server(self):
        given_url = self.url is not None or self.async_url is not None
        if given_url and (self.host is not None or self.port is not None):
            raise ValueError("replicas: 每项只能二选一：url 与 async_url，或 host 与 port")
        if not given_url and self.host is None and self.port is None:
            raise ValueError("replicas: 每项需要 url 与 async_url，或 host 与/或 port")
        return self


class DatabaseSetting(_Settings):
    """A relational data source: its URLs given directly, or built from parts."""

    name: str
    enabled: bool = True
    echo: bool = False
    # Arguments of the database driver's connect call (a connect timeout among them).
    connect_args: Dict[str, Any] = {}
    # The asynchronous engine's driver arguments, when its driver names them
    # differently (asyncpg's `timeout` is psycopg2's `connect_timeout`); by
    # default it takes connect_args.
    async_connect_args: Optional[Dict[str, Any]] = None
    # Options of both SQLAlchemy engines: pool_timeout, pool_size, pool_pre_ping...
    engine_args: Dict[str, Any] = {}
    url: Optional[str] = Field(default=None, repr=False)
    async_url: Optional[str] = Field(default=None, repr=False)
    dialect: Literal["sqlite", "postgresql", "mysql"] = "sqlite"
    host: Optional[str] = None
    port: Optional[int] = None
    username: Optional[str] = None
    password: Optional[str] = Field(default=None, repr=False)
    database: Optional[str] = None
    # Behind PgBouncer in transaction pooling (PostgreSQL): the asynchronous
    # engine keeps no prepared statement across transactions.
    pgbouncer: bool = False
    # Hot standbys of a PostgreSQL data source that serve the framework's reads
    # (see the README's "Scale out"); none: every statement on the primary.
    replicas: List[ReplicaSetting] = []
    # A replica whose replay is further than this behind the primary's WAL
    # serves no read; how often the replicas' replay positions are looked at;
    # how long a user's last write keeps that user's reads off the replicas
    # that have not replayed it.
    replica_max_lag_bytes: int = Field(default=16 * 1024 * 1024, ge=0)
    replica_check_seconds: float = Field(default=1.0, gt=0)
    replica_remember_seconds: float = Field(default=300.0, gt=0)

    @model_validator(mode="after")
    def _replicas_on_postgresql(self):
        if not self.replicas:
            return self
        backends = {self.dialect}
        for url in (self.url, self.async_url):
            if url:
                backends.add(_backend(url))
        if backends != {"postgresql"}:
            raise ValueError(f"数据源 {self.name}: replicas 只支持 PostgreSQL（读副本按 WAL 位置判断是否已回放写入）")
        for replica in self.replicas:
            for url in (replica.url, replica.async_url):
                if url and _backend(url) != "postgresql":
                    raise ValueError(f"数据源 {self.name}: replicas 的 url 须为 PostgreSQL")
            if (replica.url is None) != (replica.async_url is None):
                raise ValueError(f"数据源 {self.name}: replicas 给出 url 时须同时给出 async_url")
        return self

    def replica_urls(self) -> List[Tuple[str, str]]:
        """(url, async_url) of each replica: its own, or this data source's with its host and port."""
        urls = []
        for replica in self.replicas:
            if replica.url is not None:
                urls.append((replica.url, replica.async_url))
                continue
            parts = {}
            if replica.host is not None:
                parts["host"] = replica.host
            if replica.port is not None:
                parts["port"] = replica.port
            urls.append(tuple(make_url(url).set(**parts).render_as_string(hide_password=False)
                              for url in (self.get_url(), self.get_async_url())))
        return urls

    def _build(self, drivername: str) -> str:
        url = URL.create(drivername, self.username, self.password, self.host, self.port, self.database)
        return url.render_as_string(hide_password=False)

    def get_url(self) -> str:
        return self.url if self.url else self._build(_DRIVERS[self.dialect][0])

    def get_async_url(self) -> str:
        return self.async_url if self.async_url else self._build(_DRIVERS[self.dialect][1])


def _backend(url: str) -> str:
    try:
        return make_url(url).get_backend_name()
    except Exception:  # an unreadable URL: the engine says so when it is made
        return ""


class SentinelAddress(_Settings):
    host: str
    port: int = 26379


class RedisSetting(_Settings):
    """A Redis server: at host and port, or the master of a Sentinel service,
    found through its sentinels before each new connection."""

    name: str
    enabled: bool = True
    host: str = "127.0.0.1"
    port: int = 6379
    db: int = 0
    kwargs: Dict[str, Any] = Field(default={}, repr=False)
    # Sentinel: the sentinels asked for the master of service_name, instead of
    # host and port; sentinel_kwargs are the connection keywords of the
    # sentinels (left out: the socket_* keywords of kwargs).
    sentinels: Optional[List[SentinelAddress]] = None
    service_name: Optional[str] = None
    sentinel_kwargs: Optional[Dict[str, Any]] = Field(default=None, repr=False)
    # Whether readiness (and the start) need this entry to answer. Left out:
    # every entry but storage.shared_redis, which carries only notices. A cache
    # whose loss the service rides out sets false: its outage is reported in
    # the readiness checks and at start, and drains no instance.
    required_for_ready: Optional[bool] = None

    @model_validator(mode="after")
    def _one_way_to_the_server(self):
        sentinel = self.sentinels is not None or self.service_name is not None or self.sentinel_kwargs is not None
        if not sentinel:
            return self
        if {"host", "port"} & self.model_fields_set:
            raise ValueError("Redis 配置只能二选一：host 与 port，或 sentinels 与 service_name")
        if not self.sentinels or not self.service_name:
            raise ValueError("Redis Sentinel 配置需要 sentinels（至少一个 {host, port}）与 service_name")
        return self

    @property
    def is_sentinel(self) -> bool:
        return self.sentinels is not None

    def where(self) -> str:
        """Where the server is, for the log: "host:port", or the Sentinel service and its sentinels."""
        if self.is_sentinel:
            return f"Sentinel {self.service_name}: " + ", ".join(f"{s.host}:{s.port}" for s in self.sentinels)
        return f"{self.host}:{self.port}"


class DiskSetting(_Settings):
    name: str
    enabled: bool = True
    path: str


class StorageSetting(_Settings):
    database: List[DatabaseSetting] = []
    redis: List[RedisSetting] = []
    disk: List[DiskSetting] = []
    # The storage.redis entry that every process of the deployment reaches:
    # instance-id leases and policy change notices go through it. Left out, the
    # first enabled entry; "" (empty), none: they go through the data source "Auth".
    shared_redis: Optional[str] = None


class TenantSetting(_Settings):
    enabled: bool = False
    default_tenant_id: Optional[int] = None
    # PostgreSQL's row-level security under the session-level isolation: every
    # transaction carries its tenant, and policies keep each statement to it.
    row_security: bool = False


class LoginThrottleSetting(_Settings):
    # Consecutive failed sign-ins of one account (and failures from one client
    # address, whatever the accounts) before waits begin; each further failure
    # doubles the wait, from first_wait_seconds up to max_wait_seconds. Failures
    # older than forget_after_seconds no longer count.
    account_failures: int = Field(default=5, ge=1)
    address_failures: int = Field(default=20, ge=1)
    first_wait_seconds: int = Field(default=2, ge=1)
    max_wait_seconds: int = Field(default=900, ge=1)
    forget_after_seconds: int = Field(default=3600, ge=1)
    # Addresses or networks ("10.0.0.0/8") of the proxies whose X-Forwarded-For is believed.
    trusted_proxies: List[str] = []
    # bcrypt checks at once in a process (left out: half the cores, at least one),
    # and how long a sign-in waits for its turn before it is answered 429.
    max_concurrent_hashes: Optional[int] = Field(default=None, ge=1)
    hash_wait_seconds: float = Field(default=3.0, ge=0)

    @field_validator("trusted_proxies")
    @classmethod
    def _networks(cls, value: List[str]) -> List[str]:
        for entry in value:
            ipaddress.ip_network(entry, strict=False)
        return value


class AuthSetting(_Settings):
    # Secrets have no default: a deployment sets its own.
    token_jwt_secret_key: str = Field(repr=False)
    token_jwt_expire_minutes: int = 60 * 24
    default_admin_password: str = Field(repr=False)
    tenant: TenantSetting = TenantSetting()
    default_admin_users: List[str] = ["admin"]
    default_admin_roles: List[str] = ["admin"]
    rebuild_auth_rule: bool = True
    login_throttle: LoginThrottleSetting = LoginThrottleSetting()


class GenerateSnowflakeSetting(_Settings):
    # Pins this process's instance id (0 to 1023). Left out, every process leases
    # one at start that no other live process of the same database holds.
    instance_id: Optional[int] = None
    epoch_time: int = 1_704_067_200_000  # 2024-01-01 in milliseconds
    # How long the start waits for the lease table of "Auth" before it serves
    # without an id (and goes on asking every second).
    start_wait_seconds: float = Field(3.0, gt=0)
    # How long a process goes on drawing after its lease was last renewed, while
    # the lease table cannot be reached (a failover of the database, a restart).
    # The lease itself lasts 5 s longer, so that no other process takes the id
    # while this one may still draw with it; it is renewed every 5 s, so this
    # must be longer than that.
    draw_seconds_without_renewal: float = Field(35.0, gt=5)


class AppConfigSetting(_Settings):
    """A section left out of the file is None, and fails where it is read; only
    `generate_snowflake`, whose fields all have defaults, means those defaults."""

    environment: Optional[EnvironmentSetting] = None
    webapp: Optional[WebappSetting] = None
    storage: Optional[StorageSetting] = None
    auth: Optional[AuthSetting] = None
    routers: List[RouterConfigSetting] = []
    generate_snowflake: GenerateSnowflakeSetting = Field(default_factory=GenerateSnowflakeSetting)

    @field_validator("generate_snowflake", mode="before")
    @classmethod
    def _empty_section_means_defaults(cls, value):
        return {} if value is None else value

    def get_default_tenant_id(self) -> Optional[int]:
        return self.auth.tenant.default_tenant_id


# ---- keys that the model does not know ----------------------------------------------------------

# How alike a key must be to a known one to be named as what was meant.
_CLOSE = 0.75


def _settings_class(annotation: Any) -> Tuple[Optional[type], bool]:
    """The settings model that a field's values follow, and whether the field is a list of them:
    (None, False) for a field of plain values (or a free mapping, as connect_args)."""
    origin = typing.get_origin(annotation)
    if origin in (typing.Union, types.UnionType):
        for argument in typing.get_args(annotation):
            found = _settings_class(argument)
            if found[0] is not None:
                return found
        return None, False
    if origin in (list, List):
        arguments = typing.get_args(annotation)
        inner = _settings_class(arguments[0])[0] if arguments else None
        return inner, inner is not None
    if isinstance(annotation, type) and issubclass(annotation, BaseModel):
        return annotation, False
    return None, False


def _known_paths(model: type, prefix: str = "") -> Iterator[str]:
    """Every key of the model, as a dotted path; the entries of a list are `name[]`."""
    for name, field in model.model_fields.items():
        path = f"{prefix}{name}"
        yield path
        inner, listed = _settings_class(field.annotation)
        if inner is not None:
            yield from _known_paths(inner, f"{path}[]." if listed else f"{path}.")


def _nearest(key: str, model: type, prefix: str, known: List[str]) -> Optional[str]:
    """What an unknown key most likely meant: a key of the same section spelt alike, else the
    same key (or one spelt alike) in another section, as a dotted path; None when nothing is close."""
    close = difflib.get_close_matches(key, list(model.model_fields), n=1, cutoff=_CLOSE)
    if close:
        return f"{prefix}{close[0]}"
    leaves = {}
    for path in known:
        leaves.setdefault(path.rsplit(".", 1)[-1].removesuffix("[]"), path)
    close = difflib.get_close_matches(key, list(leaves), n=1, cutoff=_CLOSE)
    return leaves[close[0]] if close else None


def _unknown(values: Any, model: type, prefix: str, known: List[str]) -> Iterator[Tuple[str, Optional[str]]]:
    if not isinstance(values, dict):
        return  # the model itself refuses what is no mapping
    for key, value in values.items():
        path = f"{prefix}{key}"
        field = model.model_fields.get(key) if isinstance(key, str) else None
        if field is None:
            yield path, _nearest(str(key), model, prefix, known)
            continue
        inner, listed = _settings_class(field.annotation)
        if inner is None:
            continue
        if not listed:
            yield from _unknown(value, inner, f"{path}.", known)
        elif isinstance(value, list):
            for index, entry in enumerate(value):
                yield from _unknown(entry, inner, f"{path}[{index}].", known)


def unknown_keys(section: Any) -> List[Tuple[str, Optional[str]]]:
    """The keys of the settings' root section that no setting has, which the model would drop
    without a word: (dotted path, the known key most likely meant, or None), in the file's order.
    The entries of a list are numbered from 0 (`storage.database[1].pasword`); the free mappings
    (connect_args, engine_args, kwargs...) are not looked into."""
    known = list(_known_paths(AppConfigSetting))
    return list(_unknown(section, AppConfigSetting, "", known))
