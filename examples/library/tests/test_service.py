"""The library served in the tests' own application: sign-in, the two tenants kept apart,
what each role may do, and the loan status by value or label."""

import pytest

TENANT = {"admin": 1, "north_librarian": 1, "north_reader": 1, "south_librarian": 2}


def ok(reply):
    body = reply.json()
    assert body["success"] is True, body
    return body["data"]


def refused(reply):
    """The error code of a refusal (every reply has HTTP status 200; the code is in the body)."""
    body = reply.json()
    assert body["success"] is False, body
    return body["code"]


@pytest.mark.parametrize("user_name", sorted(TENANT))
def test_a_user_signs_in_and_learns_their_id_and_tenant(client, sign_in, user_name):
    me = ok(client.get("/auth/me", headers=sign_in(user_name)))
    assert (me["user_name"], me["tenant_id"]) == (user_name, TENANT[user_name])
    assert isinstance(me["user_id"], int) and "pass_word" not in me


def test_a_wrong_password_and_a_missing_token_are_refused(client):
    assert refused(client.post("/auth/token", data={"username": "north_librarian", "password": "wrong"})) == 401
    assert refused(client.get("/auth/me")) == 401
    assert refused(client.post("/library/book/query", json={"format": "list"})) == 401


def add_book(client, headers, title):
    author = ok(client.post("/library/author/create", json={"name": f"author of {title}"}, headers=headers))
    return ok(client.post("/library/book/create", json={"title": title, "author_id": author["author_id"]},
                          headers=headers))


def titles(client, headers, like):
    query = {"format": "list", "fields": ["title"], "orderby": [{"field": "title", "order": "asc"}],
             "type": "and", "conditions": [{"field": "title", "op": "like", "val": like}]}
    return [row["title"] for row in ok(client.post("/library/book/query", json=query, headers=headers))]


def test_each_tenant_sees_and_changes_its_own_rows_only(client, sign_in):
    north, south, admin = sign_in("north_librarian"), sign_in("south_librarian"), sign_in("admin")
    north_book = add_book(client, north, "Tenancy: north copy")
    south_book = add_book(client, south, "Tenancy: south copy")
    add_book(client, north, "Another title")  # which the condition leaves out
    assert north_book["create_by"] == "north_librarian" and "tenant_id" not in north_book

    assert titles(client, north, "Tenancy:") == ["Tenancy: north copy"]
    assert titles(client, south, "Tenancy:") == ["Tenancy: south copy"]
    assert titles(client, admin, "Tenancy:") == ["Tenancy: north copy"]  # the administrator is in tenant 1

    book_id = north_book["book_id"]
    assert refused(client.get(f"/library/book/{book_id}", headers=south)) == 403
    change = {"title": "taken over", "author_id": north_book["author_id"]}
    assert refused(client.put(f"/library/book/{book_id}", json=change, headers=south)) == 403
    assert refused(client.delete(f"/library/book/{book_id}", headers=south)) == 403
    assert ok(client.get(f"/library/book/{book_id}", headers=north)) == north_book
    assert ok(client.get(f"/library/book/{south_book['book_id']}", headers=south)) == south_book


@pytest.mark.parametrize("user_name, method, path, body, code", [
    # a reader reads and queries books and authors, and does nothing else
    ("north_reader", "post", "/library/book/query", {"format": "list"}, 200),
    ("north_reader", "post", "/library/author/query", {"format": "page", "page": 1, "size": 5}, 200),
    ("north_reader", "post", "/library/book/create", {"title": "not mine to add"}, 403),
    ("north_reader", "post", "/library/loan/query", {"format": "list"}, 403),
    # a librarian holds the roles of the three tables
    ("north_librarian", "post", "/library/loan/query", {"format": "list"}, 200),
    ("south_librarian", "post", "/library/author/create", {"name": "a south author"}, 200),
])
def test_a_role_allows_what_its_permissions_grant(client, sign_in, user_name, method, path, body, code):
    reply = client.request(method.upper(), path, json=body, headers=sign_in(user_name))
    if code == 200:
        ok(reply)
    else:
        assert refused(reply) == code


def test_a_loan_status_changes_by_its_value_or_its_label(client, sign_in):
    north, south = sign_in("north_librarian"), sign_in("south_librarian")
    book = add_book(client, north, "Loans: a borrowed book")
    loan = ok(client.post("/library/loan/create", json={"book_id": book["book_id"], "borrower": "ada", "status": 1},
                          headers=north))
    path = f"/library/loan/{loan['loan_id']}/status"

    returned = ok(client.post(path, json={"status_label": "returned"}, headers=north))
    assert (returned["status"], returned["status_label"]) == (2, "returned")
    assert ok(client.post(path, json={"status": 3}, headers=north))["status_label"] == "lost"
    assert ok(client.post(path, json={"status": 1, "status_label": "on loan"}, headers=north))["status"] == 1

    for wrong in [{"status_label": "stolen"}, {"status": 9}, {"status": 1, "status_label": "lost"}, {}]:
        assert refused(client.post(path, json=wrong, headers=north)) == 422, wrong
    assert refused(client.post(path, json={"status": 2}, headers=south)) == 403  # another tenant's loan
    assert ok(client.get(f"/library/loan/{loan['loan_id']}", headers=north))["status"] == 1


def stored_policy_version():
    from conftest import DATABASE

    import psycopg2

    connection = psycopg2.connect(host="127.0.0.1", port=5432, user="postgres", dbname=DATABASE)
    try:
        with connection.cursor() as cursor:
            cursor.execute("SELECT version FROM auth_rule_version WHERE id = 1")
            return cursor.fetchone()[0]
    finally:
        connection.close()


def test_a_permission_and_a_role_taken_back_are_refused_and_announced_to_the_other_processes(client, sign_in):
    """revoke.py: each change is refused at once here and grows the stored policy version, which
    every other process follows."""
    import revoke
    from varnolith_core.services.policydesk import PermissionService

    reader, librarian = sign_in("north_reader"), sign_in("north_librarian")
    before = stored_policy_version()
    try:
        assert client.portal.call(revoke.revoke_permission, "reader", "library.author", "query") is True
        assert refused(client.post("/library/author/query", json={"format": "list"}, headers=reader)) == 403
        ok(client.post("/library/book/query", json={"format": "list"}, headers=reader))  # the other grants stay

        assert client.portal.call(revoke.revoke_role, "north_librarian", "librarian") is True
        assert refused(client.post("/library/loan/query", json={"format": "list"}, headers=librarian)) == 403
        assert stored_policy_version() == before + 2
        # taking back what is not held changes nothing
        assert client.portal.call(revoke.revoke_role, "north_librarian", "librarian") is False
    finally:
        permissions = PermissionService()
        client.portal.call(lambda: permissions.add_permission(role="reader", obj="library.author", act="query"))
        client.portal.call(lambda: permissions.add_role_for_user(user="north_librarian", role="librarian"))
    ok(client.post("/library/loan/query", json={"format": "list"}, headers=librarian))


def test_an_administrator_takes_a_permission_and_a_role_back_through_the_admin_routes(client, sign_in):
    """library/admin.py: the routes that call revoke.py, for holders of the role admin only."""
    from varnolith_core.services.policydesk import PermissionService

    admin, reader, librarian = sign_in("admin"), sign_in("north_reader"), sign_in("north_librarian")
    permission = {"role": "reader", "obj": "library.book", "act": "query"}
    role = {"user": "north_librarian", "role": "librarian"}
    for headers in (reader, librarian):  # not administrators
        assert refused(client.post("/admin/revoke/permission", json=permission, headers=headers)) == 403
        assert refused(client.post("/admin/revoke/role", json=role, headers=headers)) == 403
    assert refused(client.post("/admin/revoke/role", json=role)) == 401
    ok(client.post("/library/book/query", json={"format": "list"}, headers=reader))  # nothing was taken back
    try:
        assert ok(client.post("/admin/revoke/permission", json=permission, headers=admin)) == {"revoked": True}
        assert refused(client.post("/library/book/query", json={"format": "list"}, headers=reader)) == 403
        assert ok(client.post("/admin/revoke/role", json=role, headers=admin)) == {"revoked": True}
        assert refused(client.post("/library/loan/query", json={"format": "list"}, headers=librarian)) == 403
        # taking back what is not held changes nothing
        assert ok(client.post("/admin/revoke/role", json=role, headers=admin)) == {"revoked": False}
        assert refused(client.post("/admin/revoke/role", json={"user": "north_reader"}, headers=admin)) == 422
    finally:
        permissions = PermissionService()
        client.portal.call(lambda: permissions.add_permission(role="reader", obj="library.book", act="query"))
        client.portal.call(lambda: permissions.add_role_for_user(user="north_librarian", role="librarian"))
    ok(client.post("/library/book/query", json={"format": "list"}, headers=reader))
    ok(client.post("/library/loan/query", json={"format": "list"}, headers=librarian))


def test_an_administrator_clears_the_wait_of_an_account_after_failed_sign_ins(client, sign_in):
    """After five wrong passwords the account's sign-ins wait (HTTP 429, code 429); the administrator's
    route ends the wait."""
    admin = sign_in("admin")
    for _ in range(5):
        assert refused(client.post("/auth/token", data={"username": "south_reader", "password": "wrong"})) == 401
    waiting = client.post("/auth/token", data={"username": "south_reader", "password": "wrong"})
    assert (waiting.status_code, refused(waiting), "retry-after" in waiting.headers) == (429, 429, True)
    clearing = {"user": "south_reader"}
    assert refused(client.post("/admin/login-wait/clear", json=clearing, headers=sign_in("north_reader"))) == 403
    assert ok(client.post("/admin/login-wait/clear", json=clearing, headers=admin)) == {"cleared": True}
    assert refused(client.post("/auth/token", data={"username": "south_reader", "password": "wrong"})) == 401
    assert ok(client.post("/admin/login-wait/clear", json=clearing, headers=admin)) == {"cleared": True}
    assert ok(client.post("/admin/login-wait/clear", json=clearing, headers=admin)) == {"cleared": False}


def test_identifiers_come_as_numbers_from_a_create_as_text_in_query_rows_and_are_taken_back_as_text(client, sign_in):
    north = sign_in("north_librarian")
    author_id = ok(client.post("/library/author/create", json={"name": "Numbers: an author"}, headers=north))["author_id"]
    assert isinstance(author_id, int) and author_id > 2 ** 53  # beyond the integers a JavaScript number holds
    query = {"format": "page", "page": 1, "size": 5, "type": "and",
             "conditions": [{"field": "author_id", "op": "=", "val": str(author_id)}]}
    page = ok(client.post("/library/author/query", json=query, headers=north))
    assert (page["total"], page["rows"][0]["author_id"]) == (1, str(author_id))
    # an identifier as text: in a path, and in a create body
    assert ok(client.get(f"/library/author/{author_id}", headers=north))["author_id"] == author_id
    book = ok(client.post("/library/book/create", json={"title": "Numbers: a book", "author_id": str(author_id)},
                          headers=north))
    assert book["author_id"] == author_id
