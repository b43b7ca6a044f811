#!/usr/bin/python3
"""The pyodbc + sqlite3 route a user would script for a whole database: list the user tables,
then for each one SELECT * with fetchmany into an SQLite table of the same name and columns
(no types, no keys) with executemany, one transaction per table. Written as such a user would
write it, tuned no further.

Usage: pyodbc_database.py CONNECTION_TEXT SQLITE_FILE   (the password comes in the text)
Prints "N tables, M rows" when done.
"""
import decimal
import sqlite3
import sys

import pyodbc

# sqlite3 cannot store a Decimal; money and decimals become the nearest double, as the
# import tool stores them by default.
sqlite3.register_adapter(decimal.Decimal, float)


def main():
    connection_text, path = sys.argv[1:3]
    source = pyodbc.connect(connection_text)  # autocommit off: pyodbc's default
    cursor = source.cursor()
    tables = cursor.execute("SELECT TABLE_SCHEMA, TABLE_NAME FROM INFORMATION_SCHEMA.TABLES "
                            "WHERE TABLE_TYPE = 'BASE TABLE' ORDER BY TABLE_SCHEMA, TABLE_NAME").fetchall()
    destination = sqlite3.connect(path, isolation_level=None)  # transactions as written below
    total = 0
    for schema, name in tables:
        cursor.execute(f"SELECT * FROM [{schema}].[{name}]")
        columns = ", ".join('"%s"' % d[0] for d in cursor.description)
        insert = f'INSERT INTO "{name}" VALUES ({", ".join("?" * len(cursor.description))})'
        destination.execute("BEGIN")
        destination.execute(f'CREATE TABLE "{name}" ({columns})')
        while True:
            rows = cursor.fetchmany(10000)
            if not rows:
                break
            destination.executemany(insert, rows)
            total += len(rows)
        destination.execute("COMMIT")
    destination.close()
    source.close()
    print("%d tables, %d rows" % (len(tables), total))


if __name__ == "__main__":
    main()
