-- The library's tables, in the schema "library" of its PostgreSQL database.
-- Every table has a tenant_id column: the framework stamps it with the tenant of
-- the signed-in user on every insert and adds it to the conditions of every
-- query, so that each tenant (a branch of the library) sees its own rows only.
-- create_by, create_at, update_by and update_at are stamped the same way.

CREATE SCHEMA IF NOT EXISTS library;

CREATE TABLE library.author (
    author_id BIGINT PRIMARY KEY,
    name      VARCHAR(100) NOT NULL,
    tenant_id BIGINT,
    create_by VARCHAR(64),
    create_at TIMESTAMP,
    update_by VARCHAR(64),
    update_at TIMESTAMP
);

CREATE TABLE library.book (
    book_id   BIGINT PRIMARY KEY,
    title     VARCHAR(200) NOT NULL,
    isbn      VARCHAR(20),
    author_id BIGINT REFERENCES library.author (author_id),
    tenant_id BIGINT,
    create_by VARCHAR(64),
    create_at TIMESTAMP,
    update_by VARCHAR(64),
    update_at TIMESTAMP
);

-- status: a value of library.loan_status.LoanStatus (1 on loan, 2 returned, 3 lost)
CREATE TABLE library.loan (
    loan_id   BIGINT PRIMARY KEY,
    book_id   BIGINT NOT NULL REFERENCES library.book (book_id),
    borrower  VARCHAR(64) NOT NULL,
    status    SMALLINT NOT NULL DEFAULT 1,
    tenant_id BIGINT,
    create_by VARCHAR(64),
    create_at TIMESTAMP,
    update_by VARCHAR(64),
    update_at TIMESTAMP
);
